#pragma once

// What the launcher shows its user. Apart from the application's name the
// texts are Chinese and are shown exactly as written here.

namespace palvorin::driver::launcher_text {

inline constexpr const char* kAppName = "Brenvia Driver";
inline constexpr const char* kTitleNormal = "B";
inline constexpr const char* kTitleStopped = "B!";

inline constexpr const char* kStarting = "正在启动…";
inline constexpr const char* kRunningPrefix = "驱动运行中 · 端口 ";
inline constexpr const char* kQuitting = "正在退出…";
inline constexpr const char* kStopped = "驱动已停止";
inline constexpr const char* kOpenLogs = "打开日志文件夹";
inline constexpr const char* kQuitItem = "退出驱动…";

inline constexpr const char* kCannotCreateFolders = "无法创建驱动数据目录：";
inline constexpr const char* kAlreadyRunning = "Brenvia Driver 已在运行，请查看菜单栏中的 B 图标。";
inline constexpr const char* kExistingService =
    "检测到 7500–7504 端口上已有服务。请先确认机床已停止，并退出旧驱动，然后重新打开此 App。现有服务未被停止。";
inline constexpr const char* kServiceStopped = "驱动服务已停止。请打开日志查看原因，再退出并重新启动 App。";
// Below the stopped alert: how the driver ended and its last output line.
inline constexpr const char* kDriverExitCode = "驱动退出码：";
inline constexpr const char* kDriverSignal = "驱动被信号结束：";
inline constexpr const char* kDriverLastLine = "驱动最后的输出：";
// "驱动未能在 <n> 秒内停止，已强制结束。请检查机床状态。"
inline constexpr const char* kDriverKilledBefore = "驱动未能在 ";
inline constexpr const char* kDriverKilledAfter = " 秒内停止，已强制结束。请检查机床状态。";
// "无法打开日志文件夹（<reason>）。日志文件夹：<path>"
inline constexpr const char* kOpenLogsFailed = "无法打开日志文件夹（";
inline constexpr const char* kOpenLogsExitCode = " 退出码 ";
inline constexpr const char* kOpenLogsNoFileManager = "，可能没有安装文件管理器";
inline constexpr const char* kOpenLogsFolder = "）。日志文件夹：";

inline constexpr const char* kQuitQuestion = "退出 Brenvia Driver？";
inline constexpr const char* kQuitDetail = "退出会断开驱动与机床的连接。请先确认加工已停止，或已完成断点保存。";
inline constexpr const char* kCancel = "取消";
inline constexpr const char* kQuitConfirm = "退出驱动";

}  // namespace palvorin::driver::launcher_text
