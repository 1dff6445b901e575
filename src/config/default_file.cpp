// The default config.ini written on first start.
//
// No two installations share a password: the three sample passwords come
// from OpenSSL's CSPRNG each time the text is made.
#include <openssl/rand.h>

#include <array>
#include <string>

#include "config/config.h"

namespace pw::config {

namespace {

// Length of each sample password; randomPassword's loop stops at exactly this many characters,
// even in the middle of a batch of random bytes.
constexpr std::size_t kSamplePasswordLength = 20;

// Letters and digits only: nothing the INI dialect treats specially.
Result<std::string> randomPassword() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above this bound are dropped so every character is equally likely.
  constexpr unsigned kBound = 256 - 256 % kAlphabet.size();
  std::string out;
  // The alphabet has 62 characters, so kBound is 256 - 256 % 62 = 248 and bytes 248 to 255 are
  // skipped. For example, byte 200 maps to kAlphabet[200 % 62] = kAlphabet[14], which is 'O'. A
  // batch of 32 bytes usually covers all 20 characters; another batch is drawn only when skipped
  // bytes left the password short.
  while (out.size() < kSamplePasswordLength) {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 on success; on any other result the function returns an error instead
    // of a password.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return fail("无法从系统随机源生成示例密码");
    }
    for (unsigned char b : bytes) {
      // Once 20 characters are collected, the rest of the batch is discarded.
      if (b < kBound && out.size() < kSamplePasswordLength) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

// kTemplate is a fmt format string. {admin}, {user} and {local} are named fields filled by
// defaultConfigText, and any other literal brace added to this text would also be read by fmt as a
// field.
constexpr const char* kTemplate = R"(# Postwick 邮件服务器配置文件
# 此文件为自动生成的默认配置，请按需修改

[server]
# 邮件服务端口
smtp_port = 2525    # SMTP端口 (标准端口为25，需要管理员权限)
pop3_port = 2110    # POP3端口 (标准端口为110，需要管理员权限)
imap_port = 2143    # IMAP端口 (标准端口为143，需要管理员权限)

# SSL/TLS 加密端口
smtps_port = 2465   # SMTPS端口 (标准端口为465，需要管理员权限)
pop3s_port = 2995   # POP3S端口 (标准端口为995，需要管理员权限)
imaps_port = 2993   # IMAPS端口 (标准端口为993，需要管理员权限)

# 邮件中继设置
# 如果目标邮箱为本站已配置的域名，则使用Smtp服务器发送给本机
# 如果目标邮箱非本站已配置域名，则Smtp服务器转给本服务器的邮件中继服务器
# 由邮件中继服务器直接发送给对方的邮件服务器
relay_port = 2587       # 邮件中继SMTP端口
relay_enabled = true    # 是否启用邮件中继服务

# 发送队列: 暂时无法投递的外部收件人按以下间隔重试 (最后一个间隔重复使用)，
# 超过队列有效期仍未投递则退信给发件人。时长写作数字加单位 s、m、h 或 d
relay_retry_intervals = 1m, 5m, 15m, 30m, 1h    # 重试间隔
relay_queue_lifetime = 5d                       # 队列有效期

# 每个客户端地址在每种服务上的最大并发连接数 (IPv6 按 /64 网段计)，0 表示不限制
max_connections_per_ip = 50

# 日志级别: 0=关闭, 1=错误, 2=警告, 3=信息, 4=调试
log_level = 2

# 日志文件路径
log_file = logs/mail_server.log

# 邮件数据目录
maildata_path = maildata

# 是否允许在未加密连接上登录 (SMTP AUTH, POP3 USER/PASS, IMAP LOGIN)
# 设为 false 时，客户端须先使用 STARTTLS/STLS 或 SSL 端口才能登录
allow_insecure_auth = true

# 登录失败限制 (按客户端地址计，IPv6 按 /64 网段计，三种服务共用)
# 15 分钟内失败 3 次后每次失败延迟 2 秒答复；失败达 login_ban_after 次后
# 在 login_ban_time 内拒绝该地址的所有登录 (0 表示不封禁)
login_ban_after = 10
login_ban_time = 15m

# IMAP 明文端口是否把协议通信复制到标准输出 (密码和大段邮件内容不会输出)
imap_trace = true

# TLS证书和私钥路径
cert_path = certs/cert.pem
key_path = certs/key.pem

# 支持的域名
[domains]
domains = example.com, localhost

# 每个域名都有独立的用户配置部分
# 密码可写明文，也可写 "mail_server -hash-password" 生成的哈希 ($y$ 开头)
[example.com]
users = admin, user
admin_password = {admin}    # 管理员 admin@example.com
user_password = {user}      # 普通用户 user@example.com

[localhost]
users = admin
admin_password = {local}    # 本地管理员 admin@localhost

# 邮箱限制
[limits]
mailbox_size = 50       # 每个用户的最大邮箱大小 (MB)
message_size = 10       # 最大邮件大小 (MB)
attachment_size = 5     # 最大附件大小 (MB)

# 性能设置
[performance]
max_connections = 100   # 最大并发连接数
timeout = 300           # 连接超时时间 (秒)
)";

}  // namespace

// Draws three independent passwords before checking any of them, so one result string never shares
// characters with another.
Result<std::string> defaultConfigText() {
  auto admin = randomPassword();
  auto user = randomPassword();
  auto local = randomPassword();
  // Loops over pointers so the Results are not copied; they are checked in the order admin, user,
  // local, and the first failure's error is returned.
  for (const auto* p : {&admin, &user, &local}) {
    if (!*p) return fail(p->error());
  }
  return fmt::format(kTemplate, fmt::arg("admin", *admin), fmt::arg("user", *user), fmt::arg("local", *local));
}

}  // namespace pw::config
