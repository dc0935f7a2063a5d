#ifndef KORVANE_AMMI_BASES_H
#define KORVANE_AMMI_BASES_H

#include "common/rcpp_armadillo.h"

#endif
