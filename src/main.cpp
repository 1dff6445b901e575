/*
 * Entry point; the exit status is whatever pw::app::run returns.
 */
#include "app/run.h"

int main(int argc, char** argv) { return pw::app::run(argc, argv); }
