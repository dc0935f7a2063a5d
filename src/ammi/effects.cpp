#include "ammi/ammi_steps.h"

// Placeholder steps: the iteration leaves the state as it is until the updates land.
void complete_cells(const AmmiData&, AmmiState&) {}
void draw_effects_common(const AmmiData&, AmmiState&) {}
void draw_effects_by_col(const AmmiData&, AmmiState&) {}
void draw_sigma2_common(const AmmiData&, AmmiState&) {}
void draw_sigma2_by_col(const AmmiData&, AmmiState&) {}
