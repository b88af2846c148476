// Constants of the corvane interface live in the header; this unit keeps the room a library of its own.
#include "reports/constant.h"
