#ifndef KORVANE_AMMI_AMMI_STEPS_H
#define KORVANE_AMMI_AMMI_STEPS_H

#include "ammi_model/ammi_read.h"

// The steps of the augmenting sampler (kor_gibbs.cpp) and the tables they hand on.

// The per-column mode's tables of one iteration, handed from step to step.
struct ByColTables {
  arma::mat additive_fit;  // mu + tau_i + delta_j, drawn by the effect step
  // The effect step leaves cell_mean - interaction (the terms of the previous iteration);
  // the term step turns it into cell_mean - additive_fit - interaction of the new terms,
  // the residual of the whole model, which the variance step reads.
  arma::mat resid;
};

// What an iteration leaves for the fit statistics of a kept iteration, formed by its
// variance step: the model mean of every cell, and the sums of squares about it that the
// variance draw used (within_ss + r times the squared cell residuals; one, or one per
// column). With complete data these are the deviance's sums of squares as well.
struct AmmiFit {
  arma::mat fitted;
  arma::vec resid_ss;
};

// mu + tau_i + delta_j + interaction, the model mean of every cell, into f (whose memory is
// reused when its size already fits).
inline void ammi_fitted_into(const AmmiState& s, arma::mat& f) {
  f = s.alpha * arma::diagmat(s.lambda) * s.gamma.t();
  f.each_col() += s.tau;
  f.each_row() += s.delta.t();
  f += s.mu;
}

// Completion of cells with missing replicates (data augmentation).
void complete_cells(const AmmiData& data, AmmiState& state);

// One error variance.
void draw_effects_common(const AmmiData& data, AmmiState& state);
void draw_terms_common(const AmmiData& data, AmmiState& state, TermScratch& scratch);
void draw_sigma2_common(const AmmiData& data, AmmiState& state, AmmiFit& fit);

// One error variance per column.
void draw_effects_by_col(const AmmiData& data, AmmiState& state, ByColTables& tables);
void draw_terms_by_col(const AmmiData& data, AmmiState& state, ByColTables& tables,
                       TermScratch& scratch);
void draw_sigma2_by_col(const AmmiData& data, AmmiState& state, const ByColTables& tables,
                        AmmiFit& fit);

#endif
