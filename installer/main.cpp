#include "install.h"

int main(void)
{
    RunInstallation();
}
