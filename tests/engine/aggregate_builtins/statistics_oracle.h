// The python3 oracle of the statistical aggregates (the variances and
// deviations, covariances, correlation and the regression family), for
// python_oracle: each input line is "function|values..." (y, x pairs for the
// two-argument functions, "N" for NULL); each answer line is the value
// (repr of a float) or N. Pairs with a NULL on either side are left out.
#pragma once

inline const char kStatisticsOracle[] = R"PY(
import sys, statistics, math
from fractions import Fraction as F
def num(t):
    return None if t == 'N' else F(t)
def answer(fn, args):
    if fn in ('var_pop', 'var_samp', 'variance', 'stddev_pop', 'stddev_samp', 'stddev'):
        xs = [v for v in args if v is not None]
        if fn in ('var_pop', 'stddev_pop'):
            if not xs: return None
            v = statistics.pvariance(xs)
        else:
            if len(xs) < 2: return None
            v = statistics.variance(xs)
        return math.sqrt(v) if fn.startswith('stddev') else v
    pairs = [(args[k], args[k + 1]) for k in range(0, len(args), 2)]
    pairs = [(y, x) for y, x in pairs if y is not None and x is not None]
    n = len(pairs)
    ys = [y for y, _ in pairs]
    xs = [x for _, x in pairs]
    if fn == 'regr_count': return n
    if n == 0: return None
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    if fn == 'regr_avgx': return mx
    if fn == 'regr_avgy': return my
    if fn == 'regr_sxx': return sxx
    if fn == 'regr_syy': return syy
    if fn == 'regr_sxy': return sxy
    if fn == 'covar_pop': return sxy / n
    if fn == 'covar_samp': return sxy / (n - 1) if n > 1 else None
    if fn == 'regr_slope': return sxy / sxx if sxx != 0 else None
    if fn == 'regr_intercept': return my - (sxy / sxx) * mx if sxx != 0 else None
    if fn == 'regr_r2': return sxy * sxy / (sxx * syy) if sxx != 0 and syy != 0 else None
    if fn == 'corr': return sxy / math.sqrt(sxx * syy) if sxx != 0 and syy != 0 else None
    raise ValueError(fn)
with open(sys.argv[1]) as i, open(sys.argv[2], 'w') as o:
    for line in i:
        parts = line.rstrip('\n').split('|')
        v = answer(parts[0], [num(t) for t in parts[1:]])
        o.write('N\n' if v is None else repr(float(v)) + '\n')
)PY";
