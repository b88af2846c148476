// The certificates of the test corvane server live with it (tools/testserver); tests keep this name.
#pragma once

#include "testserver/test_certs.h"
