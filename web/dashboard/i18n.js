// QbDashI18n: every English text of the dashboard and pairing pages (the
// English text is the key) with its Traditional and Simplified Chinese form.
// Both pages carry the same table.
(function (root) {
  "use strict";

  // [English, Traditional, Simplified]
  const rows = [
    // status header and diagram
    ["Starting…", "正在啟動…", "正在启动…"],
    ["Connecting…", "正在連線…", "正在连接…"],
    ["Ready to pair", "可以配對", "可以配对"],
    ["Phone connected", "手機已連線", "手机已连接"],
    ["Offline", "離線", "离线"],
    ["attempt {0}", "第 {0} 次嘗試", "第 {0} 次尝试"],
    ["Getting ready…", "正在準備…", "正在准备…"],
    ["round trip {0} ms", "往返 {0} 毫秒", "往返 {0} 毫秒"],
    ["Phone", "手機", "手机"],
    ["Internet", "網際網路", "互联网"],
    ["Computer", "電腦", "电脑"],
    ["end-to-end encrypted", "端對端加密", "端到端加密"],
    ["Same Wi-Fi: off", "同一個 Wi-Fi：關閉", "同一个 Wi-Fi：关闭"],
    ["Same Wi-Fi: in use", "同一個 Wi-Fi：使用中", "同一个 Wi-Fi：使用中"],
    ["Same Wi-Fi: blocked", "同一個 Wi-Fi：被封鎖", "同一个 Wi-Fi：被阻止"],
    ["Same Wi-Fi: ready", "同一個 Wi-Fi：就緒", "同一个 Wi-Fi：就绪"],
    ["Same Wi-Fi: unavailable", "同一個 Wi-Fi：無法使用", "同一个 Wi-Fi：不可用"],
    ["Connection status", "連線狀態", "连接状态"],

    // dashboard: heading and panels
    ["Use your phone as a text and image input device for this PC.",
      "把手機當作這台電腦的文字和圖片輸入裝置。", "把手机当作这台电脑的文字和图片输入设备。"],
    ["Pairing", "配對", "配对"],
    ["Local network", "區域網路", "局域网"],
    ["Input", "輸入", "输入"],
    ["AI rewrite", "AI 改寫", "AI 改写"],
    ["History", "歷史紀錄", "历史记录"],
    ["Show pairing code…", "顯示配對碼…", "显示配对码…"],
    ["Disconnect phone", "中斷手機連線", "断开手机连接"],
    ["Reconnect", "重新連線", "重新连接"],
    ["New token", "新權杖", "新令牌"],
    ["Connect over the same Wi-Fi when possible", "可以時透過同一個 Wi-Fi 連線", "可以时通过同一个 Wi-Fi 连接"],
    ["Move phones onto Wi-Fi automatically", "自動將手機切換到 Wi-Fi", "自动将手机切换到 Wi-Fi"],
    ["a phone that is somewhere else has to tap Back", "不在同一處的手機需要輕觸「返回」", "不在同一处的手机需要轻触“返回”"],
    ["Let quillBOARD manage the firewall rule", "讓 quillBOARD 管理防火牆規則", "让 quillBOARD 管理防火墙规则"],
    ["asks for administrator once; turning it off removes the rule",
      "會要求一次管理員權限；關閉時會移除規則", "会请求一次管理员权限；关闭时会移除规则"],
    ["Accept what the phone sends", "接收手機傳來的內容", "接收手机发来的内容"],
    ["What to do with it", "如何處理", "如何处理"],
    ["Paste into the focused window", "貼到目前的視窗", "粘贴到当前窗口"],
    ["Send to local apps only (/api/wsPhone)", "只傳給本機程式 (/api/wsPhone)", "只发给本机程序 (/api/wsPhone)"],
    ["Both", "兩者都要", "两者都要"],
    ["Wait for a text field before pasting", "等到有文字欄位時才貼上", "等到有文本框时才粘贴"],
    ["{0} waiting for a text field", "{0} 項等待文字欄位", "{0} 项等待文本框"],
    ["Send the selected text to the phone with {0}", "按 {0} 把選取的文字傳到手機", "按 {0} 把选中的文字发到手机"],
    ["{0} on the phone's From PC tab", "手機「來自電腦」分頁有 {0} 項", "手机“来自电脑”标签页有 {0} 项"],
    ["Leave pasted text on the clipboard", "貼上的文字留在剪貼簿", "粘贴的文字留在剪贴板"],
    ["otherwise the previous contents are restored", "否則會還原先前的內容", "否则会恢复之前的内容"],
    ["Leave pasted image on the clipboard", "貼上的圖片留在剪貼簿", "粘贴的图片留在剪贴板"],
    ["Beep when something is pasted", "貼上時發出提示音", "粘贴时发出提示音"],
    ["Show 繁/简 conversion buttons on the phone", "在手機上顯示繁/简轉換按鈕", "在手机上显示繁/简转换按钮"],
    ["Language", "語言", "语言"],
    ["Issue a new token on every start", "每次啟動時發出新權杖", "每次启动时发放新令牌"],
    ["invalidates saved QR codes", "已儲存的 QR 碼會失效", "已保存的二维码会失效"],
    ["Port on this computer", "這台電腦上的連接埠", "这台电脑上的端口"],
    ["1024–65535; takes effect after quillBOARD restarts", "1024–65535；quillBOARD 重新啟動後生效", "1024–65535；quillBOARD 重启后生效"],
    ["Adds rewrite and translate buttons to the phone. Text you rewrite is sent from this PC to the service below. Leave any field empty to turn it off.",
      "在手機上加入改寫和翻譯按鈕。要改寫的文字會由這台電腦傳送到下方的服務。任何一欄留空即可關閉。",
      "在手机上加入改写和翻译按钮。要改写的文字会由这台电脑发送到下方的服务。任何一栏留空即可关闭。"],
    ["Server address", "伺服器位址", "服务器地址"],
    ["Model", "模型", "模型"],
    ["API key", "API 金鑰", "API 密钥"],
    ["Saved. Type a new key to replace it.", "已儲存。輸入新金鑰即可取代。", "已保存。输入新密钥即可替换。"],
    ["Not set", "未設定", "未设置"],
    ["Translate to", "翻譯成", "翻译成"],
    ["up to three", "最多三種", "最多三种"],
    ["Test", "測試", "测试"],
    ["Remove key", "移除金鑰", "删除密钥"],
    ["Number of history entries", "歷史紀錄筆數", "历史记录条数"],
    ["also how many the phone lists", "也是手機列出的筆數", "也是手机列出的条数"],
    ["Keep none", "不保留", "不保留"],
    ["Clear history", "清除歷史紀錄", "清除历史记录"],
    ["What your phone sends is kept on this PC until you clear it, or until it drops off the end of the list.",
      "手機傳來的內容會保存在這台電腦上，直到您清除，或被擠出清單末端。",
      "手机发来的内容会保存在这台电脑上，直到您清除，或被挤出列表末尾。"],
    ["Quit quillBOARD", "結束 quillBOARD", "退出 quillBOARD"],

    // dashboard: notes, confirmations, LAN summary
    ["Saved.", "已儲存。", "已保存。"],
    ["Could not save: {0}", "無法儲存：{0}", "无法保存：{0}"],
    ["Testing…", "正在測試…", "正在测试…"],
    ["It works. The model answered: {0}", "可以使用。模型回答：{0}", "可以使用。模型回答：{0}"],
    ["It did not work: {0}", "無法使用：{0}", "无法使用：{0}"],
    ["Phone disconnected.", "已中斷手機連線。", "已断开手机连接。"],
    ["Reconnecting…", "正在重新連線…", "正在重新连接…"],
    ["Issue a new token?\n\nEvery pairing code you have already shared or saved will stop working.",
      "要發出新權杖嗎？\n\n您已分享或儲存的所有配對碼都會失效。",
      "要发放新令牌吗？\n\n您已分享或保存的所有配对码都会失效。"],
    ["New token issued.", "已發出新權杖。", "已发放新令牌。"],
    ["History cleared.", "已清除歷史紀錄。", "已清除历史记录。"],
    ["Quit quillBOARD?\n\nYour phone will not be able to reach this PC until you start it again.",
      "要結束 quillBOARD 嗎？\n\n在您再次啟動之前，手機將無法連線到這台電腦。",
      "要退出 quillBOARD 吗？\n\n在您再次启动之前，手机将无法连接到这台电脑。"],
    ["quillBOARD is shutting down.", "quillBOARD 正在關閉。", "quillBOARD 正在关闭。"],
    ["Pairing needs an internet connection.", "配對需要網際網路連線。", "配对需要互联网连接。"],
    ["This build has no relay service, so it cannot pair a phone.",
      "此版本沒有中繼服務，無法配對手機。", "此版本没有中继服务，无法配对手机。"],
    ["Off. Your phone reaches this computer over the internet.",
      "關閉。手機透過網際網路連線到這台電腦。", "关闭。手机通过互联网连接到这台电脑。"],
    ["Your phone is connecting directly. {0}", "手機正在直接連線。{0}", "手机正在直接连接。{0}"],
    ["Ready for a direct connection. {0}", "可以直接連線。{0}", "可以直接连接。{0}"],
    ["Blocked — using the internet instead. {0}", "被封鎖——改用網際網路。{0}", "被阻止——改用互联网。{0}"],
    ["{0} (no phone has tried it yet)", "{0}（還沒有手機試過）", "{0}（还没有手机试过）"],

    // pairing page
    ["quillBOARD — Phone Pairing", "quillBOARD — 手機配對", "quillBOARD — 手机配对"],
    ["Scan with your phone", "用手機掃描", "用手机扫描"],
    ["Point your phone's camera at the code. The page it opens is the keyboard.",
      "將手機相機對準此碼。開啟的頁面就是鍵盤。", "将手机相机对准此码。打开的页面就是键盘。"],
    ["Pairing QR code", "配對 QR 碼", "配对二维码"],
    ["Refresh code", "重新產生配對碼", "刷新配对码"],
    ["Use local network instead", "改用區域網路", "改用局域网"],
    ["Use the online link instead", "改用線上連結", "改用在线链接"],
    ["Back to dashboard", "返回控制台", "返回控制台"],
    ["Local-network pairing is not available on this PC right now.",
      "這台電腦目前無法使用區域網路配對。", "这台电脑目前无法使用局域网配对。"],
    ["A phone is connected. Closing this window…", "手機已連線。正在關閉此視窗…", "手机已连接。正在关闭此窗口…"],
    ["A phone is connected. Returning to the dashboard…", "手機已連線。正在返回控制台…", "手机已连接。正在返回控制台…"],
    ["Not online yet, so there is no code to show. {0}", "尚未上線，因此沒有配對碼可顯示。{0}", "尚未上线，因此没有配对码可显示。{0}"],
    ["Connecting — the code will appear as soon as it does.", "正在連線——連上後就會顯示配對碼。", "正在连接——连上后就会显示配对码。"],
    ["The link shortener could not be reached, so this is the full URL. The code is denser but still scans.",
      "無法連線到短網址服務，因此這是完整網址。配對碼較密，但仍可掃描。",
      "无法连接到短链接服务，因此这是完整网址。配对码较密，但仍可扫描。"],
    ["The link shortener turned this link down, so this is the full URL. The code is denser but still scans.",
      "短網址服務拒絕了這個連結，因此這是完整網址。配對碼較密，但仍可掃描。",
      "短链接服务拒绝了这个链接，因此这是完整网址。配对码较密，但仍可扫描。"],
    ["Code refreshed.", "已重新產生配對碼。", "已刷新配对码。"],

    // the program's reasons, each as a short sentence (see reasons below)
    ["The relay server could not be reached.", "無法連線到中繼伺服器。", "无法连接到中继服务器。"],
    ["A secure connection to the relay server could not be set up.",
      "無法與中繼伺服器建立安全連線。", "无法与中继服务器建立安全连接。"],
    ["The relay server stopped answering.", "中繼伺服器已停止回應。", "中继服务器已停止响应。"],
    ["The connection to the relay server broke.", "與中繼伺服器的連線中斷了。", "与中继服务器的连接中断了。"],
    ["The relay server refused this PC.", "中繼伺服器拒絕了這台電腦。", "中继服务器拒绝了这台电脑。"],
    ["AI is not set up on the PC.", "電腦上尚未設定 AI。", "电脑上尚未设置 AI。"],
    ["The PC could not reach the AI service.", "電腦無法連線到 AI 服務。", "电脑无法连接到 AI 服务。"],
    ["The AI service did not answer in time.", "AI 服務沒有及時回應。", "AI 服务没有及时回应。"],
    ["The AI service refused the request.", "AI 服務拒絕了這個請求。", "AI 服务拒绝了这个请求。"],
    ["The AI service's answer could not be used.", "無法使用 AI 服務的回覆。", "无法使用 AI 服务的回复。"],
    ["The AI settings on the PC are not valid.", "電腦上的 AI 設定無效。", "电脑上的 AI 设置无效。"],
  ];

  // The program's reasons the pages know, by how they begin: the sentence
  // that says it in the page's language. The program's words stay English.
  const reasons = [
    [/^(cannot reach |cannot open the relay socket)/, "The relay server could not be reached."],
    [/^(TLS setup failed|TLS handshake failed|timed out$)/, "A secure connection to the relay server could not be set up."],
    [/^nothing came from the relay/, "The relay server stopped answering."],
    [/^(relay socket failed|the relay is not taking frames|keepalive failed|probe failed)/,
      "The connection to the relay server broke."],
    [/^(the relay declined|.* returned something that is not a channel)/, "The relay server refused this PC."],
    [/^AI is not set up/, "AI is not set up on the PC."],
    [/^cannot reach the AI backend/, "The PC could not reach the AI service."],
    [/^the AI backend did not answer in time/, "The AI service did not answer in time."],
    [/^the AI backend answered/, "The AI service refused the request."],
    [/^(the AI backend's reply|the AI backend returned|cannot read the AI backend's reply)/,
      "The AI service's answer could not be used."],
    [/^(the AI base URL|the AI key)/, "The AI settings on the PC are not valid."],
  ];

  const tables = { "zh-Hant": new Map(), "zh-Hans": new Map() };
  for (const [en, hant, hans] of rows) {
    tables["zh-Hant"].set(en, hant);
    tables["zh-Hans"].set(en, hans);
  }

  root.QbDashI18n = Object.freeze({
    // The language the pages show for a settings `lang`: one with a table, else English.
    pick(lang) {
      return Object.prototype.hasOwnProperty.call(tables, lang) ? lang : "en";
    },
    // The text of `key` in `lang`, with "{0}" replaced by `arg` when one is given.
    t(lang, key, arg) {
      const table = tables[lang];
      const text = (table && table.get(key)) || key;
      return arg === undefined ? text : text.replace("{0}", () => String(arg));
    },
    keys: Object.freeze(rows.map((r) => r[0])),
    // The sentence (a key) for one of the program's reasons, or null.
    reason(text) {
      const found = reasons.find(([re]) => re.test(String(text)));
      return found ? found[1] : null;
    },
    reasonKeys: Object.freeze(reasons.map((r) => r[1])),
  });
})(self);
