#include "muscle_path.hpp"
