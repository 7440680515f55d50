#include "multibody_dynamics.hpp"
// placeholder until the chain is written
