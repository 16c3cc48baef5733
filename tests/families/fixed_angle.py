"""Plain reference of the library's fixed-point angle maths (256 units to a
turn): arctangent, 8-bit and Q16 sine and cosine, angle differences, and C's
truncating division. Shared by the extractors' reference checks.
"""
import math

ATAN = [int(math.floor(math.atan(i / 128) * 128 / math.pi + 0.5)) for i in range(129)]


def _trunc_exact(v):
    if v >= 0:
        return int(math.floor(v + 1e-9))
    return -int(math.floor(-v + 1e-9))


SIN8 = [_trunc_exact(16384 * math.sin(i * math.pi / 128)) for i in range(65)]
SIN_Q = [_trunc_exact(16384 * math.sin(i * math.pi / 510)) for i in range(256)]


def cdiv(a, b):
    """Integer division truncating toward zero (as C does)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def atan_ratio(g):
    if 0 <= g <= 128:
        return ATAN[g]
    if g > 128:
        return (64 - ATAN[16384 // g]) % 256
    if -g <= 128:
        return (-ATAN[-g]) % 256
    return (ATAN[16384 // -g] - 64) % 256


def atan2(y, x):
    """8-bit angle of (x, y); ratios of operands of 2^24 or more are taken
    from the divisor shifted down by 7 bits (128 d would pass 32 bits)."""
    if x == 0:
        return 64 if y > 0 else (192 if y < 0 else 0)
    d, m = abs(x), abs(y)
    if d < m:
        g = 128 * d // m if d < (1 << 24) else (d // (m >> 7) if m >= 128 else 0)
        e = 64 - atan_ratio(g)
    else:
        g = 128 * m // d if m < (1 << 24) else (m // (d >> 7) if d >= 128 else 0)
        e = atan_ratio(g)
    if x > 0:
        return e % 256 if y > 0 else (-e) % 256
    return (e - 128) % 256 if y < 0 else (128 - e) % 256


def sin8(a):
    a %= 256
    if a <= 64:
        return SIN8[a]
    if a <= 128:
        return SIN8[128 - a]
    if a <= 192:
        return -SIN8[a - 128]
    return -SIN8[256 - a]


def cos8(a):
    return sin8(64 - a)


def _idx(v):
    return (v * 255 + 128) // 102943


def sin_q16(a):
    if a >= 0:
        r = a % 411774
        if r < 102944:
            return SIN_Q[_idx(r)]
        sign = 1
    else:
        r = (-a) % 411774
        if r <= 102943:
            return -SIN_Q[_idx(r)]
        sign = -1
    if r > 205887:
        s = r - 205887
        if s > 102943:
            s = 411774 - r
        return -sign * SIN_Q[_idx(s)]
    s = 205887 - r
    return sign * SIN_Q[_idx(s)]


def cos_q16(a):
    return sin_q16(102943 - a)


def isqrt_round(x):
    """Square root of x mod 2^30 rounded to nearest."""
    x %= 1 << 30
    r = math.isqrt(x)
    return r + 1 if x - r * r > r else r


def angle_difference(a, b):
    a %= 256
    b %= 256
    d = abs(a - b)
    return d if d < 128 else 256 - d
