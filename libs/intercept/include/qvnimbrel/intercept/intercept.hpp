// Interception set-up on the Linux desktop (umbrella header).
#pragma once

#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/leftover_setting.hpp"
#include "qvnimbrel/intercept/platform.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "qvnimbrel/intercept/uninstall.hpp"
