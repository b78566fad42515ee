// The scan command's arguments: its options, its paths and its usage text.

#include "scan/scan_options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "scan/scan_tree.h"

namespace example::scan {

namespace {

// How a size's or a count's text reads.
enum class Parsed { kValue, kNotNumber, kTooLarge, kSuffix };

// A count is digits; a size is digits with an optional K, M or G suffix
// (powers of 1024). A value past 64 bits is too large.
Parsed ParseValue(const char* text, bool size, u64* out) {
    // This one test turns away null (an option with no value after it), empty text, signs, leading
    // spaces and a suffix without digits.
    if (!text || *text < '0' || *text > '9') return Parsed::kNotNumber;
    u64 value = 0;
    bool over = false;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before the multiplication, which could wrap. The loop still runs to the last
        // digit, so that text with a stray letter after too many digits is told as no number
        // rather than as too large.
        if (value > (~0ull - 9) / 10) over = true;
        value = value * 10 + static_cast<u64>(*p - '0');
    }
    u64 scale = 1;
    if (*p == 'K' || *p == 'k') scale = 1024, ++p;
    else if (*p == 'M' || *p == 'm') scale = kMiB, ++p;
    else if (*p == 'G' || *p == 'g') scale = 1024 * kMiB, ++p;
    // Whatever follows the digits and one suffix letter spoils the value: "10KB" and "3x" are both
    // no numbers.
    if (*p) return Parsed::kNotNumber;
    // "3K" for a count is well formed but not allowed, and gets its own answer so that the message
    // can say why.
    if (scale != 1 && !size) return Parsed::kSuffix;
    // Dividing the maximum avoids a product that wraps: with G the scale is 2^30, so 17179869183G
    // passes and 17179869184G is too large. `out` is written only past this line, so a refused
    // value leaves the default in place.
    if (over || value > ~0ull / scale) return Parsed::kTooLarge;
    *out = value * scale;
    return Parsed::kValue;
}

// The defaults told here (16, 100M, 400M, 10000) are written by hand and must be changed together
// with those in Limits.
const char kScanUsage[] =
    "usage: scancore_example_host [LIBRARY] scan [OPTIONS] SETDIR PATH...\n"
    "\n"
    "Scans each PATH with the DAT set in SETDIR (find.dat, names.dat, repair.dat\n"
    "and, when present, extra.dat). Folders are walked in name order; symbolic links\n"
    "inside them are not followed (a link named as PATH is). Members of ZIP, RAR,\n"
    "NSIS, compressed SWF, gzip, bzip2, xz, lzma, tar and 7z containers are scanned\n"
    "in turn. Each file and member gets one line, PATH: OK, PATH: ERROR or PATH:\n"
    "SKIPPED, or one line for each name found in it, PATH: NAME FOUND; notes in\n"
    "parentheses end the first line. A container's lines follow its members': they\n"
    "name what was found inside it as well, and tell how many of its members were\n"
    "not scanned. A summary follows.\n"
    "\n"
    "Options (before or among the paths; -- ends them):\n"
    "  --max-depth N          containers opened inside one another (default 16)\n"
    "  --max-member-bytes N   bytes scanned of one member: of a larger one only the\n"
    "                         first N bytes are decoded and scanned (default 100M)\n"
    "  --max-file-bytes N     bytes read and decoded for one file, members included:\n"
    "                         a larger file is skipped, and the member that reaches\n"
    "                         the limit is scanned up to it and ends the file's scan\n"
    "                         (default 400M)\n"
    "  --max-members N        members scanned in one container; ZIP members with no\n"
    "                         bytes and tar and 7z entries that are no files are not\n"
    "                         counted, and the walk of a ZIP, tar or 7z archive ends\n"
    "                         after 100 x N entries (default 10000)\n"
    "  --repair DIR           repaired copies of the files found are written into DIR\n"
    "                         (default: no repair)\n"
    "  --stats                the summary splits the time by stage and counts the\n"
    "                         work: bytes read, checked and decoded (default: off)\n"
    "  --help                 this text\n"
    "The byte sizes take a K, M or G suffix (powers of 1024); the counts\n"
    "(--max-depth, --max-members) take none. A value may also follow its option\n"
    "after `=` (--max-depth=3).\n"
    "\n"
    "Exit status:\n"
    "  0  nothing was found and no error occurred (a file larger than\n"
    "     --max-file-bytes is SKIPPED, unread, and leaves the status 0)\n"
    "  1  something was found\n"
    "  2  nothing was found and a path was not read or an error occurred: a path\n"
    "     that does not exist, a path named that is no file or folder (a FIFO, a\n"
    "     device: SKIPPED), a file or folder that cannot be opened or read, a\n"
    "     member's temporary file that cannot be made, written or read, a path too\n"
    "     long; or the scan could not run (bad options, a SETDIR or --repair DIR\n"
    "     that names no folder, a signature set that does not load); and, whatever\n"
    "     was found, when the output could not be written (told on standard error)\n"
    "What cannot be decoded inside a readable file (a damaged archive or member, an\n"
    "unsupported method, an encrypted member, a container not opened) is a note on\n"
    "its line and does not change the exit status.\n";

}  // namespace

// Goes through the arguments once, storing options as they come and collecting all other words,
// which are split into SETDIR and paths at the end. The strings kept in `options` point into argv,
// so argv must outlive them. On false, options read before the bad one are already stored.
bool ParseOptions(int argc, char** argv, Options* options) {
    bool optionsEnd = false;
    std::vector<const char*> words;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        // Only two dashes make an option: "-x" is taken as a word, and a path that itself begins
        // with "--" has to come after a bare "--".
        if (optionsEnd || strncmp(arg, "--", 2) != 0) {
            words.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        // --option=value stands for --option value.
        const char* equals = strchr(arg, '=');
        // The split is at the first `=`, so a value may hold more of them: "--repair=a=b" names
        // the folder "a=b".
        const std::string name = equals ? std::string(arg, equals) : std::string(arg);
        const char* inlineValue = equals ? equals + 1 : nullptr;
        // Refusing a value here lets the two tests below compare the whole argument.
        if (inlineValue && (name == "--stats" || name == "--help")) {
            fprintf(stderr, "%s takes no value\n", name.c_str());
            return false;
        }
        // The option's value: the text after `=`, else the next argument.
        const auto value = [&]() -> const char* {
            // Calling this may move `i` past the next argument, so it is called once, and only
            // after the option's name has matched. The next argument is taken whatever it looks
            // like: in "--max-depth --stats" the value is "--stats", which is then refused as no
            // number.
            if (inlineValue) return inlineValue;
            return i + 1 < argc ? argv[++i] : nullptr;
        };
        if (strcmp(arg, "--stats") == 0) {
            options->stats = true;
            continue;
        }
        // Help ends the parsing with success before SETDIR and the paths are stored, so `help` has
        // to be looked at before those are used.
        if (strcmp(arg, "--help") == 0) {
            options->help = true;
            return true;
        }
        const struct {
            const char* name;
            u64* value;
            bool size;
        } values[] = {{"--max-depth", &options->limits.depth, false},
                      {"--max-member-bytes", &options->limits.memberBytes, true},
                      {"--max-file-bytes", &options->limits.fileBytes, true},
                      {"--max-members", &options->limits.members, false}};
        // The `continue` in the switch below only moves to the next row of the table, so this flag
        // carries the match out to the argument loop.
        bool known = false;
        for (const auto& option : values) {
            if (name != option.name) continue;
            known = true;
            const char* text = value();
            switch (ParseValue(text, option.size, option.value)) {
                case Parsed::kValue:
                    continue;
                case Parsed::kNotNumber:
                    fprintf(stderr, "%s takes a number\n", option.name);
                    break;
                case Parsed::kTooLarge:
                    // `text` is not null here, as too large is answered only after digits were
                    // read.
                    fprintf(stderr, "%s %s is too large (at most %llu)\n", option.name, text,
                            static_cast<unsigned long long>(~0ull));
                    break;
                case Parsed::kSuffix:
                    fprintf(stderr, "%s takes a count, without a size suffix\n", option.name);
                    break;
            }
            return false;
        }
        if (known) continue;
        if (name == "--repair") {
            options->repairDir = value();
            // Null means that no argument was left, and empty text comes from "--repair=" or an
            // empty argument; neither names a folder.
            if (!options->repairDir || !*options->repairDir) {
                fprintf(stderr, "--repair needs a folder\n");
                return false;
            }
            continue;
        }
        fprintf(stderr, "unknown option %s\n", arg);
        return false;
    }
    // Counted after the loop because options may stand before, between or after the words. The
    // first word is SETDIR, so "set a b" gives the paths a and b.
    if (words.size() < 2) {
        fprintf(stderr, "scan takes SETDIR and at least one PATH\n");
        return false;
    }
    options->setDir = words[0];
    options->paths.assign(words.begin() + 1, words.end());
    return true;
}

}  // namespace example::scan

void PrintScanUsage(FILE* out) { fputs(example::scan::kScanUsage, out); }

// Compares bare words without parsing options, so it finds "--help" even behind an argument that
// ParseOptions would stop at, and also where the word stands as another option's value.
bool ScanWantsHelp(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        // Words after "--" are paths, so a "--help" among them asks for nothing.
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}
