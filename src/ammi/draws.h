#ifndef KORVANE_AMMI_DRAWS_H
#define KORVANE_AMMI_DRAWS_H

#include <RcppArmadillo.h>

#endif
