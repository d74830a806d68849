/*
 * Solves a linear least-squares fit at one fixed frequency, and searches over the frequency by
 * repeating that fit. Each fit makes two passes over the recording, so a search costs iterations +
 * 2 fits.
 */
#include "sine_fit.h"

namespace bench {

SineFit fit_at(const float *y, size_t n, double w)
{
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, ys = 0, yc = 0, y1 = 0;
    for_each_sincos(n, w, [&](size_t i, double s, double c) {
        ss += s * s;
        cc += c * c;
        sc += s * c;
        s1 += s;
        c1 += c;
        ys += y[i] * s;
        yc += y[i] * c;
        y1 += y[i];
    });
    const double A[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, static_cast<double>(n)}};
    const double B[3] = {ys, yc, y1};
    auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double D = det3(A);
    double x[3];
    // Cramer's rule: column k gives way to the right-hand side. D is 0 when w is 0, as the sine
    // column vanishes, so w must be nonzero.
    for (int k = 0; k < 3; k++) {
        double M[3][3];
        for (int r = 0; r < 3; r++)
            for (int q = 0; q < 3; q++) M[r][q] = q == k ? B[r] : A[r][q];
        x[k] = det3(M) / D;
    }
    SineFit f{x[0], x[1], x[2], 0, 0};
    for_each_sincos(n, w, [&](size_t i, double s, double c) {
        // The constant stays out of sig2, so db() compares the residue with the tone alone.
        const double m = f.a * s + f.b * c;
        const double e = y[i] - m - f.c;
        f.resid2 += e * e;
        f.sig2 += m * m;
    });
    return f;
}

double least_residual_w(const float *y, size_t n, double lo, double hi, int iterations)
{
    // As g * g = 1 - g, one inner point is reused each step: from [0, 1] with 0.382 and 0.618,
    // keeping [0, 0.618] makes 0.382 the new q. This presumes a single minimum in the range.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double p = hi - g * (hi - lo), q = lo + g * (hi - lo);
    double fp = fit_at(y, n, p).resid2, fq = fit_at(y, n, q).resid2;
    for (int it = 0; it < iterations; it++) {
        if (fp < fq) {
            hi = q;
            q = p;
            fq = fp;
            p = hi - g * (hi - lo);
            fp = fit_at(y, n, p).resid2;
        } else {
            lo = p;
            p = q;
            fp = fq;
            q = lo + g * (hi - lo);
            fq = fit_at(y, n, q).resid2;
        }
    }
    return (lo + hi) / 2;
}

}  // namespace bench
