// The sign of a term is not identified: alpha_k gamma_k' is unchanged by flipping both.
// Both AMMI samplers point every term the way of a reference (the classical fit's scores),
// so that the chains agree on the signs.
#include "ammi_model/ammi_read.h"

void align_term_signs(const AmmiData& data, AmmiState& state, arma::uword k) {
  const double s = arma::dot(data.alpha_ref.col(k), state.alpha.col(k));
  if (s < 0.0) {
    state.alpha.col(k) = -state.alpha.col(k);
    state.gamma.col(k) = -state.gamma.col(k);
  }
}

