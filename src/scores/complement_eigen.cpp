/*
 * Applies an eigenvector matrix V and its transpose as a chain of one-constraint steps, without
 * forming V. A call to reset fixes the diagonal, set_constraints then builds or reuses the steps
 * and settles the signs, and only after it succeeds may project and combine run. Both pass through
 * the same two scratch buffers even though they are const, so one object serves one call at a
 * time.
 */
#include "scores/complement_eigen.h"

#include "scores/bases.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double ramp_tolerance = 1e-8;

// Sign of column v under the convention: the ramp first, the largest entry when the ramp
// is nearly orthogonal to v.
double largest_entry_sign(const double* v, arma::uword n) {
  // Starting below every magnitude makes entry 0 the first choice, and the strict comparison keeps
  // the earlier entry on a tie: (-2, 2) gives -1.
  double best = -1.0;
  double sign = 1.0;
  for (arma::uword j = 0; j < n; ++j) {
    const double a = std::fabs(v[j]);
    if (a > best) {
      best = a;
      sign = v[j] < 0.0 ? -1.0 : 1.0;
    }
  }
  return sign;
}

// Length of (1, 2, ..., n) from the sum of squares formula: n = 3 gives sqrt(3 * 4 * 7 / 6) =
// sqrt(14).
double ramp_norm(arma::uword n) {
  const double x = static_cast<double>(n);
  return std::sqrt(x * (x + 1.0) * (2.0 * x + 1.0) / 6.0);
}

}  // namespace

void ComplementEigen::reset(const arma::vec& d) {
  d_ = d;
  // With raw_ empty the next set_constraints finds no matching prefix; steps_ keeps its objects
  // for refilling.
  raw_.reset();
  n_steps_ = 0;
  buf_a_.set_size(d.n_elem);
  buf_b_.set_size(d.n_elem);
}

// The same rank decisions as ComplementBasis: orthonormalise_columns.
void ComplementEigen::orthonormalise(const arma::mat& constraints) {
  const arma::uword r = orthonormalise_columns(constraints, basis_, &raw_of_);
  basis_.resize(constraints.n_rows, r);
}

bool ComplementEigen::set_constraints(const arma::mat& constraints) {
  const arma::uword n = d_.n_elem;
  arma::uword same = 0;
  if (raw_.n_rows == n && constraints.n_rows == n) {
    const arma::uword c_max = std::min(raw_.n_cols, constraints.n_cols);
    while (same < c_max &&
           std::memcmp(raw_.colptr(same), constraints.colptr(same), n * sizeof(double)) == 0) {
      ++same;
    }
  }
  orthonormalise(constraints);
  // Written as a sum because n - 2 would wrap in unsigned arithmetic for n below 2.
  if (basis_.n_cols + 2 > n) {
    raw_.reset();
    n_steps_ = 0;
    return false;
  }
  // A basis column depends only on raw columns up to its own, so it is unchanged when that index
  // lies in the equal prefix. If raw column 1 was dropped, raw_of_ is {0, 2}, and same = 2 leaves
  // one reusable step.
  arma::uword reusable = 0;
  while (reusable < raw_of_.size() && raw_of_[reusable] < same) ++reusable;
  n_steps_ = std::min(n_steps_, reusable);
  raw_ = constraints;
  arma::vec u(n);
  for (arma::uword b = n_steps_; b < basis_.n_cols; ++b) {
    // The constraint in the coordinates of the previous step's eigenvectors.
    const arma::uword m = b == 0 ? n : steps_[b - 1].n_out();
    if (b == 0) {
      std::memcpy(u.memptr(), basis_.colptr(0), n * sizeof(double));
    } else {
      // Here n_steps_ equals b, so the chain runs through exactly the steps already built.
      chain_t(basis_.colptr(b), u.memptr());
    }
    const arma::vec zin(u.memptr(), m);
    // Grow the vector before taking din: growth may move the steps and would leave that reference
    // dangling.
    if (steps_.size() <= b) steps_.emplace_back();
    const arma::vec& din = b == 0 ? d_ : steps_[b - 1].values();
    if (!steps_[b].solve(din, zin)) {
      n_steps_ = b;
      // Forgetting the raw columns makes the next call rebuild from the first step instead of
      // trusting a partial chain.
      raw_.reset();
      return false;
    }
    n_steps_ = b + 1;
  }
  if (n_steps_ == 0) {
    order0_ = arma::stable_sort_index(d_);
    values_ = d_(order0_);
  } else {
    values_ = steps_[n_steps_ - 1].values();
  }
  // Must come last, as it sizes its work by values_ and runs the finished chain.
  fix_signs();
  return true;
}

void ComplementEigen::chain_t(const double* x, double* y) const {
  if (n_steps_ == 0) {
    for (arma::uword o = 0; o < order0_.n_elem; ++o) y[o] = x[order0_(o)];
    return;
  }
  const double* in = x;
  for (arma::uword b = 0; b < n_steps_; ++b) {
    // Intermediate results alternate between the buffers so that no step reads the one it writes;
    // three steps go x, buf_a_, buf_b_, y.
    double* out = (b + 1 == n_steps_) ? y : (b % 2 == 0 ? buf_a_.memptr() : buf_b_.memptr());
    steps_[b].apply_t(in, out);
    in = out;
  }
}

void ComplementEigen::chain(const double* y, double* x) const {
  if (n_steps_ == 0) {
    for (arma::uword o = 0; o < order0_.n_elem; ++o) x[order0_(o)] = y[o];
    return;
  }
  const double* in = y;
  // V is the product of the steps in order, so applying it to a vector starts with the last one.
  for (arma::uword b = n_steps_; b-- > 0;) {
    double* out = (b == 0) ? x : (b % 2 == 0 ? buf_a_.memptr() : buf_b_.memptr());
    steps_[b].apply(in, out);
    in = out;
  }
}

void ComplementEigen::fix_signs() {
  const arma::uword n = d_.n_elem;
  const arma::uword p = values_.n_elem;
  arma::vec g = arma::regspace(1.0, static_cast<double>(n));
  arma::vec s(p);
  // One pass gives the ramp product of every column; a column is formed explicitly, as V times a
  // unit vector, only when its product is too small to decide.
  chain_t(g.memptr(), s.memptr());
  signs_.ones(p);
  const double tol = ramp_tolerance * ramp_norm(n);
  arma::vec e;
  arma::vec col;
  for (arma::uword i = 0; i < p; ++i) {
    if (std::fabs(s(i)) > tol) {
      if (s(i) < 0.0) signs_(i) = -1.0;
      continue;
    }
    e.zeros(p);
    e(i) = 1.0;
    col.set_size(n);
    chain(e.memptr(), col.memptr());
    signs_(i) = largest_entry_sign(col.memptr(), n);
  }
}

void ComplementEigen::project(const arma::vec& x, arma::vec& out) const {
  out.set_size(values_.n_elem);
  chain_t(x.memptr(), out.memptr());
  out %= signs_;
}

void ComplementEigen::combine(const arma::vec& y, arma::vec& out) const {
  // Signs go on before the chain here and after it in project, which keeps the two transposes of
  // each other. The copy leaves y unchanged.
  arma::vec signed_y = y % signs_;
  out.set_size(d_.n_elem);
  chain(signed_y.memptr(), out.memptr());
}

void fix_eigenvector_signs(arma::mat& v) {
  const arma::uword n = v.n_rows;
  const double tol = ramp_tolerance * ramp_norm(n);
  for (arma::uword i = 0; i < v.n_cols; ++i) {
    double* col = v.colptr(i);
    double s = 0.0;
    // The ramp starts at 1, hence j + 1: (0.6, -0.8) sums to -1 and is turned to (-0.6, 0.8).
    for (arma::uword j = 0; j < n; ++j) s += static_cast<double>(j + 1) * col[j];
    const double sign = std::fabs(s) > tol ? (s < 0.0 ? -1.0 : 1.0) : largest_entry_sign(col, n);
    if (sign < 0.0) {
      for (arma::uword j = 0; j < n; ++j) col[j] = -col[j];
    }
  }
}
