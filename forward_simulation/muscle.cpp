#include "muscle.hpp"
