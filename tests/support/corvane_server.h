// The test corvane server lives with the dev receiver that shares it (tools/testserver); tests keep this name.
#pragma once

#include "testserver/corvane_server.h"
