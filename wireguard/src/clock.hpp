#pragma once

// Protocol code takes `now` as an argument, and the device reads it from its
// EngineClock, so that tests can move time freely.
#include "wg/engine_clock.hpp"
