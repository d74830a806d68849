// Fitting a sine to a recording, for the benchmarks that measure what a
// resampler leaves of a tone: a sin(w i) + b cos(w i) + c by least
// squares at a given angular frequency w (radians per sample), and the w
// within a range that leaves the least.
#pragma once

#include <cmath>
#include <cstddef>

namespace bench {

// a sin(w i) + b cos(w i) + c over y[0 .. n), least squares.
struct SineFit {
    double a = 0, b = 0, c = 0;
    double resid2 = 0, sig2 = 0;
    double amplitude() const { return std::hypot(a, b); }
    double phase() const { return std::atan2(b, a); }  // of A sin(w i + phase)
    double db() const { return 10 * std::log10(resid2 / sig2); }
};

// sin and cos of w i by rotation, started afresh every 4096 samples so
// that the rounding does not pile up.
template <typename F>
void for_each_sincos(size_t n, double w, F f)
{
    const double cw = std::cos(w), sw = std::sin(w);
    double s = 0, c = 1;
    for (size_t i = 0; i < n; i++) {
        if (i % 4096 == 0) {
            s = std::sin(w * static_cast<double>(i));
            c = std::cos(w * static_cast<double>(i));
        }
        f(i, s, c);
        const double s2 = s * cw + c * sw;
        c = c * cw - s * sw;
        s = s2;
    }
}

SineFit fit_at(const float *y, size_t n, double w);
// The w in [lo, hi] whose fit leaves the least, by golden section.
double least_residual_w(const float *y, size_t n, double lo, double hi, int iterations);

}  // namespace bench
