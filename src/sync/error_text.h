#pragma once

#include "api/cloud_transport_error.h"
#include "api/pellora_errors.h"
#include "tally/tally_errors.h"

#include <QString>
#include <exception>

namespace fenbridge {

// The words of an error for the log: the message of our own error kinds, what() of any
// other standard exception. Never contains a secret (none of our errors carries one).
inline QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.message;
    } catch (const TallyError &e) {
        return e.message();
    } catch (const CloudTransportError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace fenbridge
