#include "StartFailure.h"

#include "forms.h"
#include "scktcomp.h"
#include "sockerrwords.h"

void ShowStartFailure(const std::exception& e)
{
    const auto* socket = dynamic_cast<const ESocketError*>(&e);
    Application->ShowException(e, socket ? SocketErrorInWords(socket->ErrorCode, socket->Port) : std::string());
}
