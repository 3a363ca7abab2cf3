// Process entry: runs start-up and reports the error that ends it.
#include <cstdio>

#include "app/startup.h"

int main(int argc, char** argv) { return vl::RunMain(argc, argv); }
