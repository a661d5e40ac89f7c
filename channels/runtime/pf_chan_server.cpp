/*
 * Does the checks and setup common to server ends before a transport's own constructor body runs.
 * The notify callback is tested first and the thread's loop second; a failure is reported and then
 * thrown, so no half-made server is left. Only then is the info string started.
 */
#include "runtime/pf_chan_server.h"

#include "runtime/conduo_context.h"
#include "runtime/pf_chan_exception.h"

namespace {
constexpr int kNoNotifyCallback = -59999;
constexpr int kNoResponseLoop = -59998;
}  // namespace

CPfChanServer::CPfChanServer(int channelType, int maxMsgSize, int maxMsgsNum, void *notifyData,
                             conduo_notify_callback_t notifyCallback, void *errorData,
                             conduo_error_callback_t errorCallback)
    : CConduoMsgManager(EndKind::Server, channelType, errorData, errorCallback),
      notifyData(notifyData),
      notifyCallback(notifyCallback) {
  this->maxMsgSize = maxMsgSize;
  this->maxMsgsNum = maxMsgsNum;
  if (!notifyCallback) {
    ReportOwnError(kNoNotifyCallback);
    throw CPfChanException(kNoNotifyCallback, "");
  }
  AttachResponseLoop();
  // Every info string begins with these, so a client knows the transport.
  infoString.AddServerType(channelType);
  // A limit of 0 is left out, as the client end takes 0 for an absent item.
  if (maxMsgSize != 0) infoString.AddAllowedMsgSize(maxMsgSize);
  if (maxMsgsNum != 0) infoString.AddAllowedMsgsNum(maxMsgsNum);
}

void CPfChanServer::AttachResponseLoop() {
  responseLoop = conduo_thread_loop();
  if (!responseLoop) {
    ReportOwnError(kNoResponseLoop);
    throw CPfChanException(kNoResponseLoop, "");
  }
}
