// dorva: splits files into cut files and stitches them back together.
#include "driver.h"

int main(int argc, char** argv) { return dorva_main(argc, argv); }
