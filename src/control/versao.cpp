#include "control/versao.hpp"
