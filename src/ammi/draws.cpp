#include "ammi/draws.h"
