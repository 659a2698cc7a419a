/*
 * Registers the client and server socket components under their class names.
 */
#include "net/scktcomp.h"

void RegisterSocketClasses()
{
    RegisterComponentClass<TClientSocket>("TClientSocket");
    RegisterComponentClass<TServerSocket>("TServerSocket");
}
