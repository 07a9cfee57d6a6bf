#include "commandmain.h"

int main(int argc, char* argv[]) {
    return runBackupCommand(argc, argv);
}
