// The folding oracle in Python: a tree of int (i:), bigint (b:), double
// (d: the bits in hexadecimal) and numeric (n:) literals under add, sub,
// mul, div, neg and cast:<kind>:<raise>:<p>:<s>, evaluated with the
// kernels' rules (wrapping or 632 under ansi, 493 or NULL for division by
// zero, decimals to the precision and scale options with ROUND_HALF_UP).
// Each line is "<ansi>,<dz>[,<precision>,<scale>] | <tree> | <our
// answer>" (the options 30 and 6 when not given); the verdict is "ok" or
// the answer wanted.
#pragma once

// Reads lines from the file named by the first argument and writes one verdict per line, in order,
// to the second. Each tree is tokenized, parsed into nested tuples and evaluated recursively by
// ev, which returns kind, value, precision and scale; an Err carries its text up as the wanted
// answer. The loop rebinds PREC and SCALE at module level for each line because clamp reads them
// as globals; inside a function they would need a global declaration. Under options 24 and 4, a
// product of precision 26 and scale 8 has excess 2, so clamp gives 24 and 6. Numeric results are
// truncated by trunc100 before fit rounds them.
inline constexpr const char *kFoldOracle = R"PY(
import sys, struct, math
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN
getcontext().prec = 400
PREC, SCALE = 30, 6

class Err(Exception):
    pass

def wrap(x, bits):
    m = 1 << bits
    x %= m
    return x - m if x >= m // 2 else x

def tokens(s):
    return s.replace('(', ' ( ').replace(')', ' ) ').split()

def parse(ts, i):
    if ts[i] == '(':
        head = ts[i + 1]
        i += 2
        args = []
        while ts[i] != ')':
            a, i = parse(ts, i)
            args.append(a)
        return (head, args), i + 1
    return ts[i], i + 1

def dbl(h):
    return struct.unpack('<d', bytes.fromhex(h)[::-1])[0]

def clamp(p, s):
    if p <= PREC:
        return p, s
    excess = p - PREC
    if s > SCALE:
        s = SCALE if s - SCALE < excess else s - excess
    return PREC, s

def trunc100(x, m):
    # The kernels keep m base-100 digits from the top, dropping the rest
    # toward zero.
    if x == 0:
        return x
    e = 0
    a = abs(x)
    while a >= Decimal(100) ** (e + 1):
        e += 1
    while a < Decimal(100) ** e:
        e -= 1
    unit = Decimal(100) ** (e - m + 1)
    return (x / unit).to_integral_value(rounding=ROUND_DOWN) * unit

def fit(x, p, s):
    q = x.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
    if abs(q) >= Decimal(10) ** (p - s):
        raise Err('E632')
    return q

def ev(node, ansi, dz):
    # Answers (kind, value, p, s); value None for NULL.
    if isinstance(node, str):
        k, v = node.split(':', 1)
        if k == 'i': return ('i', int(v), 0, 0)
        if k == 'b': return ('b', int(v), 0, 0)
        if k == 'd': return ('d', dbl(v), 0, 0)
        d = Decimal(v)
        t = v.lstrip('-')
        ip, _, fp = t.partition('.')
        p = (0 if ip == '0' else len(ip)) + len(fp)
        return ('n', d, max(p, 1), len(fp))
    head, args = node
    if head.startswith('cast:'):
        _, to, raise_, p, s = head.split(':')
        p, s = int(p), int(s)
        k, v, _, _ = ev(args[0], ansi, dz)
        if v is None:
            return (to, None, p, s)
        def oor():
            if raise_ == '1':
                raise Err('E632')
            return (to, None, p, s)
        if to == 'n':
            try:
                return ('n', fit(Decimal(v), p, s), p, s)
            except Err:
                return oor()
        if k == 'd':
            if math.isnan(v) or math.isinf(v):
                return oor()
            v = math.trunc(v)
        elif k == 'n':
            v = int(v.to_integral_value(rounding=ROUND_DOWN))
        if to == 'd':
            return ('d', float(v), 0, 0)
        lo, hi = (-2**31, 2**31 - 1) if to == 'i' else (-2**63, 2**63 - 1)
        if v < lo or v > hi:
            return oor()
        return (to, v, 0, 0)
    if head == 'neg':
        k, v, p, s = ev(args[0], ansi, dz)
        if v is None:
            return (k, None, p, s)
        if k == 'i':
            if ansi and v == -2**31:
                raise Err('E632')
            return (k, wrap(-v, 32), 0, 0)
        if k == 'b':
            if ansi and v == -2**63:
                raise Err('E632')
            return (k, wrap(-v, 64), 0, 0)
        if k == 'd':
            return (k, -v, 0, 0)
        return (k, fit(-v, p, s), p, s)
    # Both operands are evaluated, the left first: an error in either is
    # the answer even when the other is NULL. (A tree that stops after a
    # NULL left operand has no right one.)
    k, a, p1, s1 = ev(args[0], ansi, dz)
    if len(args) > 1:
        _, b, p2, s2 = ev(args[1], ansi, dz)
    if a is None:
        return (k, None, 0, 0)
    if b is None:
        return (k, None, 0, 0)
    if k in 'ib':
        bits = 32 if k == 'i' else 64
        if head == 'div':
            if b == 0:
                if dz: raise Err('E493')
                return (k, None, 0, 0)
            if a == -2**(bits - 1) and b == -1:
                raise Err('E632')
            q = abs(a) // abs(b)
            return (k, q if (a < 0) == (b < 0) else -q, 0, 0)
        r = a + b if head == 'add' else a - b if head == 'sub' else a * b
        if ansi and not (-2**(bits - 1) <= r < 2**(bits - 1)):
            raise Err('E632')
        return (k, wrap(r, bits), 0, 0)
    if k == 'd':
        if head == 'div':
            if b == 0.0:
                if dz: raise Err('E493')
                return (k, None, 0, 0)
            return (k, a / b, 0, 0)
        return (k, a + b if head == 'add' else a - b if head == 'sub' else a * b, 0, 0)
    i1, i2 = p1 - s1, p2 - s2
    if head in ('add', 'sub'):
        s = max(s1, s2); p = s + max(i1, i2) + 1
    elif head == 'mul':
        s = s1 + s2; p = p1 + p2
    else:
        s = s1 + p2 - s2 + 1; p = p1 + p2 + 1
    p, s = clamp(min(p, 255), min(s, 255))
    m = p // 2 + 1
    if head == 'div':
        if b == 0:
            if dz: raise Err('E493')
            return (k, None, p, s)
        r = a / b
    else:
        r = a + b if head == 'add' else a - b if head == 'sub' else a * b
    return (k, fit(trunc100(r, m), p, s), p, s)

def show(k, v):
    if v is None: return 'NULL'
    if k == 'd': return 'd:' + struct.pack('>d', v).hex()
    if k == 'n': return 'n:' + str(v)
    return k + ':' + str(v)

def same(ours, want):
    if ours == want: return True
    if ours.startswith('n:') and want.startswith('n:'):
        return Decimal(ours[2:]) == Decimal(want[2:])
    if ours.startswith('d:') and want.startswith('d:'):
        x, y = dbl(ours[2:]), dbl(want[2:])
        return math.isnan(x) and math.isnan(y)
    return False

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        flags, tree, ours = line.rstrip('\n').split(' | ')
        options = [int(x) for x in flags.split(',')]
        ansi, dz = options[0], options[1]
        PREC, SCALE = (options[2], options[3]) if len(options) == 4 else (30, 6)
        node, _ = parse(tokens(tree), 0)
        try:
            k, v, _, _ = ev(node, ansi, dz)
            want = show(k, v)
        except Err as e:
            want = str(e)
        out.write('ok\n' if same(ours, want) else 'want ' + want + '\n')
)PY";
