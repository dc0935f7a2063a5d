#ifndef KORVANE_AMMI_BASES_H
#define KORVANE_AMMI_BASES_H

#include "common/rcpp_armadillo.h"

// The vectors column k of M must be orthogonal to: the all-ones vector (when with_ones)
// followed by every other column of M, in order.
arma::mat constraint_matrix(const arma::mat& M, arma::uword k, bool with_ones);
// The same, written into out (whose memory is reused when its size fits).
void constraint_matrix_into(const arma::mat& M, arma::uword k, bool with_ones, arma::mat& out);

// One Gram-Schmidt step with re-orthogonalisation: appends v, made orthogonal to the
// columns of Q and normalised, when its residual norm exceeds tol. v is overwritten.
void append_orthonormal(arma::mat& Q, arma::vec& v, double tol);

// Orthonormal basis of the orthogonal complement of the columns of N. The columns come
// from completing the span of N with the unit vectors in order, so the basis (not only
// its span) is fixed by N.
arma::mat null_basis(const arma::mat& N);

// One sweep over the column pairs of the orthonormal U, redrawing each pair in the plane
// left free by the other columns (and the all-ones vector when with_ones) from the
// matrix von Mises-Fisher law with parameter C.
void draw_vmf_pairs(arma::mat& U, const arma::mat& C, bool with_ones);

// The same sweep for the law exp(sum_k C_k' U_k - sum_k scale_k U_k' diag(w) U_k), as a
// Metropolis-Hastings step with the von Mises-Fisher pair law as proposal; one more uniform
// per pair decides the move.
void draw_bvmf_pairs(arma::mat& U, const arma::mat& C, bool with_ones, const arma::vec& w,
                     const arma::vec& scale);

#endif
