#include "joint_moments.hpp"
