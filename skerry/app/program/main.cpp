// Entry point of the skerry program.
#include "skerry/app/skerry_main.h"

int main(int argc, char** argv) { return Skerry::SkerryMain(argc, argv); }
