#ifndef KORVANE_AMMI_DRAWS_H
#define KORVANE_AMMI_DRAWS_H

#include "common/rcpp_armadillo.h"

#endif
