; The loader the boot repair writes at the start of a rebuilt master boot
; record: 218 bytes, real-mode code for the BIOS boot of a hard disk followed
; by its three messages at fixed offsets (139, 163, 194). The last message's
; terminating zero is the record's byte 218.
;
; Assemble: nasm -f bin -o standard_mbr_loader.bin standard_mbr_loader.asm
; The bytes are kept in standard_mbr_loader.cpp.

bits 16
org 0x0600

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7C00
    sti
    mov ds, ax
    mov es, ax
    cld
    mov si, 0x7C00
    mov di, 0x0600
    mov cx, 256
    rep movsw                       ; the record moves out of the boot sector's way
    jmp 0x0000:relocated

relocated:
    mov si, 0x0600 + 446            ; partition entries
    mov cx, 4
find:
    cmp byte [si], 0x80
    je found
    cmp byte [si], 0
    jne invalid
    add si, 16
    loop find
    int 0x18                        ; no active entry

found:
    mov bp, si                      ; the boot entry
rest:
    dec cx
    jz load
    add si, 16
    cmp byte [si], 0
    je rest
invalid:
    mov si, msg_invalid
    jmp print

load:
    mov di, 5                       ; attempts
retry:
    mov bx, 0x7C00
    mov dx, [bp]                    ; dl = boot flag as drive, dh = head
    mov cx, [bp + 2]                ; cl = sector and cylinder bits 8-9, ch = cylinder
    mov ax, 0x0201
    int 0x13
    jnc loaded
    xor ax, ax                      ; reset the disk and try again
    int 0x13
    dec di
    jnz retry
    mov si, msg_error
    jmp print

loaded:
    cmp word [0x7DFE], 0xAA55
    jne missing
    mov si, bp                      ; hand over the boot entry
    jmp 0x0000:0x7C00

missing:
    mov si, msg_missing
print:
    lodsb
    test al, al
    jz halt
    mov ah, 0x0E
    mov bx, 0x0007                  ; page 0, colour 7
    int 0x10
    jmp print
halt:
    jmp halt

    times 139 - ($ - $$) db 0
msg_invalid:
    db "Invalid partition table", 0
msg_error:
    db "Error loading operating system", 0
msg_missing:
    db "Missing operating system"
