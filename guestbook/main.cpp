#include "jot.h"

int main() { return jot_cgi(); }
