// Captures the texts that the library would show the user, for the life of the object.
#pragma once

#include <string>
#include <vector>

#include "platform/mfc/message_box.h"

class MessageCapture {
public:
    MessageCapture() { SetMessageHandler(&MessageCapture::Receive, this); }
    ~MessageCapture() { SetMessageHandler(nullptr, nullptr); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    const std::vector<std::string>& texts() const { return texts_; }

private:
    static void Receive(void* context, const char* text) {
        static_cast<MessageCapture*>(context)->texts_.emplace_back(text);
    }

    std::vector<std::string> texts_;
};
