/*
 * Defines the JSON interface for notification messages and one message type, whose public members
 * are plain data filled by the caller or by FromJSONString.
 */
#ifndef KELVO_NOTIFY_MESSAGES_H_
#define KELVO_NOTIFY_MESSAGES_H_

#include <string>

namespace notify {
namespace msg {

class Message {
 public:
  virtual void ToJSONString(std::string *s) = 0;
  virtual bool FromJSONString(const std::string &s) = 0;
  virtual ~Message() {}
};

// A repository has a new manifest.
class Activity : public Message {
 public:
  Activity();
  virtual ~Activity();

  bool operator==(const Activity &other) const;

  virtual void ToJSONString(std::string *s);
  virtual bool FromJSONString(const std::string &s);

  int version_;
  std::string timestamp_;
  std::string repository_;
  // Raw bytes; the JSON text carries them in Base64.
  std::string manifest_;
};

}  // namespace msg
}  // namespace notify

#endif  // KELVO_NOTIFY_MESSAGES_H_
