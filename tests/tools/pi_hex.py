"""Hexadecimal digits of pi's fractional part, computed with Machin's formula
in integer arithmetic (shared by the Blowfish table generator and model)."""


def _arctan_inverse(x, one):
    # arctan(1/x) * one
    total = term = one // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


def pi_fraction_words(count):
    """The first `count` 32-bit words of pi's fractional part."""
    bits = 32 * count + 64
    one = 1 << bits
    pi = 4 * (4 * _arctan_inverse(5, one) - _arctan_inverse(239, one))
    fraction = pi - 3 * one
    fraction >>= 64  # drop the guard bits
    return [(fraction >> (32 * (count - 1 - i))) & 0xFFFFFFFF for i in range(count)]
