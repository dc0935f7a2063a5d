#ifndef KORVANE_AMMI_STEPS_H
#define KORVANE_AMMI_STEPS_H

#include "ammi/ammi_types.h"

// Main effects and error variances.
void complete_cells(const AmmiData& data, AmmiState& state);
void draw_effects_common(const AmmiData& data, AmmiState& state);
void draw_effects_by_col(const AmmiData& data, AmmiState& state);
void draw_sigma2_common(const AmmiData& data, AmmiState& state);
void draw_sigma2_by_col(const AmmiData& data, AmmiState& state);

// Multiplicative terms.
void draw_terms_common(const AmmiData& data, AmmiState& state);
void draw_terms_by_col(const AmmiData& data, AmmiState& state);

#endif
