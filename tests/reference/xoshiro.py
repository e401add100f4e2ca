"""Plain-Python twin of the Monte Carlo's generator: the seeding mixer, xoshiro256** and its
jump. The jump is worked out from first principles rather than from a jump polynomial: the
state update is linear over GF(2), so 2^128 updates are the 2^128-th power of its 256 x 256
bit matrix, reached by 128 squarings. A matrix is a list of 256 Python ints, one per row;
bit k of row r says whether input bit k feeds output bit r. The state as one 256-bit int
holds word i in bits 64*i ... 64*i + 63."""

import functools

MASK = (1 << 64) - 1
BITS = 256


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def seeded(seed):
    """The four state words from a seed: the mixed value is carried into the next round."""
    z, words = seed & MASK, []
    for _ in range(4):
        z = (z + 0x9E3779B97F4A7C15) & MASK
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        words.append(z ^ (z >> 31))
    return words


def output(s):
    return (rotl((s[1] * 5) & MASK, 7) * 9) & MASK


def step(s):
    """The state after one update (a new list)."""
    s0, s1, s2, s3 = s
    t = (s1 << 17) & MASK
    s2 ^= s0
    s3 ^= s1
    s1 ^= s2
    s0 ^= s3
    s2 ^= t
    s3 = rotl(s3, 45)
    return [s0, s1, s2, s3]


def pack(s):
    return s[0] | s[1] << 64 | s[2] << 128 | s[3] << 192


def unpack(v):
    return [(v >> (64 * i)) & MASK for i in range(4)]


def apply(matrix, s):
    """matrix · state, for a state of four words."""
    v = pack(s)
    out = 0
    for r, row in enumerate(matrix):
        out |= ((row & v).bit_count() & 1) << r
    return unpack(out)


@functools.lru_cache(maxsize=None)
def transition():
    """The update as a bit matrix: column k is the update of the state with only bit k set."""
    columns = [pack(step(unpack(1 << k))) for k in range(BITS)]
    rows = [0] * BITS
    for k, col in enumerate(columns):
        for r in range(BITS):
            if col >> r & 1:
                rows[r] |= 1 << k
    return tuple(rows)


def multiply(a, b):
    """a · b. Row r of the product is the XOR of b's rows picked by row r of a; the picks go a
    byte at a time through tables of every XOR of eight consecutive rows of b."""
    tables = []
    for p in range(BITS // 8):
        table = [0] * 256
        for x in range(1, 256):
            low = (x & -x).bit_length() - 1
            table[x] = table[x & (x - 1)] ^ b[8 * p + low]
        tables.append(table)
    product = []
    for row in a:
        acc = 0
        for p, table in enumerate(tables):
            acc ^= table[(row >> (8 * p)) & 0xFF]
        product.append(acc)
    return tuple(product)


@functools.lru_cache(maxsize=None)
def power_of_two_steps(e):
    """The matrix of 2^e updates, by e squarings of the transition."""
    m = transition()
    for _ in range(e):
        m = multiply(m, m)
    return m


def jump(s):
    """The state 2^128 updates on."""
    return apply(power_of_two_steps(128), s)


class Xoshiro:
    def __init__(self, state):
        self.s = list(state)

    def next(self):
        out = output(self.s)
        self.s = step(self.s)
        return out

    def jump(self):
        self.s = jump(self.s)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53
