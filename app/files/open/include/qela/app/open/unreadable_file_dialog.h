#pragma once
// UnreadableFileDialog: what an opening that failed before its approval shows: "파일을 확인해
// 주세요" with the failure's text, "닫기" and "다른 파일 선택". True only from "다른 파일 선택";
// any other way out counts as closing.

#include <qcoro/qcorotask.h>

#include <QString>

namespace qela::app {

namespace ui {
class Navigator;
}

inline constexpr std::string_view kUnreadableFile =
    "보호파일을 읽을 수 없습니다. 파일 위치와 접근 권한을 확인하고 다시 시도해 주세요.";

QCoro::Task<bool> askAfterUnreadableFile(ui::Navigator& navigator, QString text);

}  // namespace qela::app
