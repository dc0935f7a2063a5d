#include "ammi/ammi_steps.h"

void draw_terms_common(const AmmiData&, AmmiState&) {}
void draw_terms_by_col(const AmmiData&, AmmiState&) {}
