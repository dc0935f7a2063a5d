#ifndef KORVANE_AMMI_MODEL_AMMI_STORES_H
#define KORVANE_AMMI_MODEL_AMMI_STORES_H

#include <algorithm>

#include "ammi_model/ammi_types.h"
#include "common/stores.h"

// The stores of an AMMI chain, shared by every sampler of the model so that their results
// have one shape: "scalar" packs mu, the error variance(s), tau (unless held), delta and
// lambda; "alpha" and "gamma" hold the scores.
class AmmiStores {
 public:
  void add(Stores& stores, const AmmiData& data) {
    scalar_ = stores.add("scalar", scalar_width(data));
    alpha_ = stores.add("alpha", data.n_row, data.terms());
    gamma_ = stores.add("gamma", data.n_col, data.terms());
  }

  void write(Stores& stores, const AmmiData& data, const AmmiState& state) const {
    double* row = stores.row(scalar_);
    *row++ = state.mu;
    row = std::copy_n(state.sigma2.begin(), n_variances(data), row);
    if (!data.hold_tau) row = std::copy(state.tau.begin(), state.tau.end(), row);
    row = std::copy(state.delta.begin(), state.delta.end(), row);
    std::copy_n(state.lambda.begin(), data.terms(), row);
    const arma::uword q = data.terms();
    std::copy_n(state.alpha.begin(), data.n_row * q, stores.row(alpha_));
    std::copy_n(state.gamma.begin(), data.n_col * q, stores.row(gamma_));
  }

  static arma::uword n_variances(const AmmiData& data) {
    return data.sigma2_by_col ? data.n_col : 1;
  }
  static arma::uword scalar_width(const AmmiData& data) {
    return 1 + n_variances(data) + (data.hold_tau ? 0 : data.n_row) + data.n_col + data.terms();
  }

 private:
  arma::uword scalar_ = 0, alpha_ = 0, gamma_ = 0;
};

#endif
