#pragma once
#include "winsock_compat.h"
