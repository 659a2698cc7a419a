/*
 * Shows the standard exception report, adding plain words when the exception is a socket error.
 */
#include "StartFailure.h"

#include "gui/forms.h"
#include "net/scktcomp.h"
#include "net/sockerrwords.h"

void ShowStartFailure(const std::exception& e)
{
    const auto* socket = dynamic_cast<const ESocketError*>(&e);
    Application->ShowException(e, socket ? SocketErrorInWords(socket->ErrorCode, socket->Port) : std::string());
}
