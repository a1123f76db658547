/*
 * Hands the arguments to tanvikMain and returns its exit code.
 */
#include "frame/run.h"

int main(int argc, char** argv) {
    return tanvik::tanvikMain(argc, argv);
}
