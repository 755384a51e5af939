// The nick rule the nick dialogs enforce while the user types.
#pragma once

#include "framework/core/CString.h"
#include "protocol/LineProtocol.h"

class CDialog;

constexpr int kMaxNickChars = Protocol::kMaxNickLength;

// Pulls the dialog's nick field into strNick; a blank (or a line break) anywhere in it empties the
// whole field and shows the rules, owned by the dialog.
void ApplyNickBlankRule(CDialog* pDialog, CString& strNick);
