#!/usr/bin/env python3
"""Reference work-buffer size of an audio renderer, for the tests.

Reads lines of "S M sub V K E P SI SD r" (r the revision number) and prints
one decimal size per line.
"""
import sys


def a(x, n):
    return (x + n - 1) // n * n


def size(s, m, sub, v, k, e, p, si, sd, r):
    g = (sub + 1) & 0xFFFFFFFF
    mp = e + 4 * v
    x = a(4 * s * (m + 6), 16)
    x = a(x + 960 * (sub + k) * (m + 6), 64)
    x = a(x + a(4 * m, 256) + 536 * v, 16)
    x = a(x + 212 * v, 16)
    x = a(x + 216 * v + 2368 * g, 16)
    x = a(x + 4 * g * e, 16) + 4 * g
    if r >= 2:
        n = a(a(2 * g * g, 128) + 4 * g * g + 12 * g + a(g * g, 64), 16)
        h = a(x + n + 32 * mp, 16) + 32 * si
        if r >= 12:
            h = a(h + 296 * sd, 16) + 4 * sd
        else:
            h += 224 * sd
            if r >= 5:
                h = a(h, 16) + 4 * sd
        if r >= 12 and si and sd:
            h = a(h, 16) + 128 * sd
    else:
        h = a(x, 16) + 32 * mp
    i = a(h, 16) + 216 * v
    if p:
        t = k + v + g + e
        f = 16 * t + 1624 if r < 5 else 24 * t + 2448
        i += a((p + 1) * f + 12, 256)
    return a(i, 4096)


for line in sys.stdin:
    fields = [int(w) for w in line.split()]
    if len(fields) == 10:
        print(size(*fields))
