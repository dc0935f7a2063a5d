#include "ammi/bases.h"
