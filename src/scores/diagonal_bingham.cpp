#include "scores/diagonal_bingham.h"

#include <cmath>

#include "scores/complement_basis.h"
#include "scores/draws.h"

namespace {

// One sweep on the unit vector V' gamma / ||V' gamma|| with eigenvalues scale * values,
// then back to ambient coordinates.
template <typename Basis>
void sweep_in(const Basis& v, const arma::vec& values, double scale, const arma::vec& gamma,
              const arma::vec& b, arma::vec& out) {
  arma::vec y;
  v.project(gamma, y);
  y /= arma::norm(y);
  arma::vec c;
  v.project(b, c);
  const arma::vec l = scale * values;
  bvmf_slice_sweep(y, c, l);
  v.combine(y, out);
}

// A formed V with the interface of ComplementEigen.
struct DenseVectors {
  arma::mat v;
  void project(const arma::vec& x, arma::vec& out) const { out = v.t() * x; }
  void combine(const arma::vec& y, arma::vec& out) const { out = v * y; }
};

void draw_dense(const ComplementBasis& basis, const arma::vec& w, double scale,
                const arma::vec& gamma, const arma::vec& b, arma::vec& out) {
  const arma::mat bg = basis.dense();
  const arma::mat a = bg.t() * arma::diagmat(-scale * w) * bg;
  arma::vec x0 = bg.t() * gamma;
  x0 /= arma::norm(x0);
  arma::vec l;
  arma::mat e;
  arma::eig_sym(l, e, a);
  // A failed decomposition leaves e empty, and this product reports it.
  (void)arma::vec(e.t() * x0);
  DenseVectors v{bg * e};
  fix_eigenvector_signs(v.v);
  sweep_in(v, l, 1.0, gamma, b, out);
}

}  // namespace

void start_diagonal_bingham(const arma::vec& w, DiagonalBingham& g) {
  g.w = w;
  g.structured = w.is_finite() && arma::all(w > 0.0);
  if (g.structured) g.eigen.reset(-w);
}

void draw_diagonal_bingham(const arma::mat& constraints, const arma::vec& x, const arma::vec& b,
                           double scale, DiagonalBingham& g, arma::vec& out) {
  if (g.structured && std::isfinite(scale) && g.eigen.set_constraints(constraints)) {
    sweep_in(g.eigen, g.eigen.values(), scale, x, b, out);
    return;
  }
  // An empty complement fails here with the library's column-range message.
  const ComplementBasis basis(constraints);
  if (basis.n_cols() == 1) {
    arma::vec c;
    basis.project(b, c);
    basis.combine(draw_bvmf_vector(arma::vec{1.0}, c, arma::mat(1, 1, arma::fill::zeros)), out);
  } else {
    draw_dense(basis, g.w, scale, x, b, out);
  }
}
