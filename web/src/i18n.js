// The page's UI languages. English texts are the keys; the two
// Chinese tables hold their translations. The Simplified table has no Apple
// home-screen tip, which then shows in English.
const APPLE_TIP = "To open quillBOARD next time without scanning, tap Share, then Add to Home Screen.";

// [English, Traditional, Simplified]
const rows = [
  ["This page needs a pairing link. Scan the QR code shown by quillBOARD on your PC.",
    "此頁面需要配對連結。請掃描電腦上 quillBOARD 顯示的 QR 碼。",
    "此页面需要配对链接。请扫描电脑上 quillBOARD 显示的二维码。"],
  ["The pairing link is damaged or incomplete. Scan the QR code again.",
    "配對連結已損壞或不完整。請重新掃描 QR 碼。", "配对链接已损坏或不完整。请重新扫描二维码。"],
  ["The pairing link has an invalid server address.", "配對連結中的伺服器位址無效。", "配对链接中的服务器地址无效。"],
  ["Invalid connection address in the pairing link.", "配對連結中的連線位址無效。", "配对链接中的连接地址无效。"],
  ["Could not load the encryption library. Check your connection and reload.",
    "無法載入加密程式庫。請檢查網路連線後重新載入。", "无法加载加密库。请检查网络连接后重新加载。"],
  ["Could not set up encryption: {0}", "無法建立加密：{0}", "无法建立加密：{0}"],
  ["A message from the PC failed verification. Scan the QR code again.",
    "來自電腦的訊息未通過驗證。請重新掃描 QR 碼。", "来自电脑的消息未通过验证。请重新扫描二维码。"],
  ["Could not reach the PC. If it shows a new QR code, scan it again.",
    "無法連線到電腦。如果電腦顯示了新的 QR 碼，請重新掃描。", "无法连接到电脑。如果电脑显示了新的二维码，请重新扫描。"],
  ["Disconnected by the PC.", "電腦已中斷連線。", "电脑已断开连接。"],
  ["This pairing is now open on another tab or device.", "此配對已在其他分頁或裝置上開啟。", "此配对已在其他标签页或设备上打开。"],
  ["This pairing is no longer known to the PC. Scan the PC's QR code again.",
    "電腦已不再認得此配對。請重新掃描電腦上的 QR 碼。", "电脑已不再识别此配对。请重新扫描电脑上的二维码。"],
  ["Sending is paused on the PC.", "電腦已暫停接收傳送。", "电脑已暂停接收发送。"],
  ["This PC could not be reached on the local network. Staying on the internet connection.",
    "無法在區域網路上連線到這台電腦。將繼續使用網際網路連線。", "无法在局域网上连接到这台电脑。将继续使用互联网连接。"],
  ["Starting…", "正在啟動…", "正在启动…"],
  ["Loading…", "正在載入…", "正在加载…"],
  ["Looking for the PC…", "正在尋找電腦…", "正在寻找电脑…"],
  ["Connecting…", "正在連線…", "正在连接…"],
  ["Securing…", "正在加密…", "正在加密…"],
  ["Reconnecting…", "正在重新連線…", "正在重新连接…"],
  ["Waiting for the PC to come online…", "正在等待電腦上線…", "正在等待电脑上线…"],
  ["Moving to the same Wi-Fi…", "正在切換到同一個 Wi-Fi…", "正在切换到同一个 Wi-Fi…"],
  ["Connected", "已連線", "已连接"],
  ["Not connected", "未連線", "未连接"],
  ["Tap to connect again", "輕觸以重新連線", "轻触以重新连接"],
  ["Tap to try again", "輕觸以重試", "轻触以重试"],
  ["On the same Wi-Fi", "同一個 Wi-Fi", "同一个 Wi-Fi"],
  ["Over the internet", "透過網際網路", "通过互联网"],
  ["Attempt {0} of {1}", "第 {0} 次嘗試，共 {1} 次", "第 {0} 次尝试，共 {1} 次"],
  ["end-to-end encrypted", "端對端加密", "端到端加密"],
  ["Computer {0}", "電腦 {0}", "电脑 {0}"],
  ["Connection status", "連線狀態", "连接状态"],
  ["Choose the PC", "選擇電腦", "选择电脑"],
  ["Larger text", "放大文字", "放大文字"],
  ["Smaller text", "縮小文字", "缩小文字"],
  ["Switch between light and dark", "切換淺色與深色", "切换浅色与深色"],
  ["Reset theme, text size and box size", "重設主題、文字大小和輸入框大小", "重置主题、文字大小和输入框大小"],
  ["Type", "輸入", "输入"],
  ["Draw", "手寫", "手写"],
  ["From PC", "來自電腦", "来自电脑"],
  ["Type here, then Send", "在此輸入，然後傳送", "在此输入，然后发送"],
  ["Pen colour", "筆的顏色", "笔的颜色"],
  ["Pen size", "筆的粗細", "笔的粗细"],
  ["Fine", "細", "细"],
  ["Medium", "中", "中"],
  ["Bold", "粗", "粗"],
  ["Undo", "復原", "撤销"],
  ["Clear", "清除", "清除"],
  ["Fix spelling and grammar", "修正拼字和文法", "修正拼写和语法"],
  ["Make it formal", "改為正式語氣", "改为正式语气"],
  ["Make it shorter", "縮短", "缩短"],
  ["Translate", "翻譯", "翻译"],
  ["Undo the rewrite", "復原改寫", "撤销改写"],
  ["Convert to Traditional Chinese", "轉換為繁體中文", "转换为繁体中文"],
  ["Convert to Simplified Chinese", "轉換為簡體中文", "转换为简体中文"],
  ["Send", "傳送", "发送"],
  ["History", "歷史記錄", "历史记录"],
  ["Copy", "複製", "复制"],
  ["Delete", "刪除", "删除"],
  ["🔒 end-to-end encrypted", "🔒 端對端加密", "🔒 端到端加密"],
  ["Select text on your PC and press ⌃⌥C (Mac) or Ctrl+Alt+Shift+C (Windows). It appears here, ready to copy.",
    "在電腦上選取文字，然後按 ⌃⌥C（Mac）或 Ctrl+Alt+Shift+C（Windows）。文字會出現在這裡，可以直接複製。",
    "在电脑上选择文字，然后按 ⌃⌥C（Mac）或 Ctrl+Alt+Shift+C（Windows）。文字会出现在这里，可以直接复制。"],
  ["Copied to the clipboard.", "已複製到剪貼簿。", "已复制到剪贴板。"],
  ["Long-press the selected text to copy it.", "長按已選取的文字即可複製。", "长按已选择的文字即可复制。"],
  ["AI rewrite failed: {0}", "AI 改寫失敗：{0}", "AI 改写失败：{0}"],
  ["The AI did not answer. Try again.", "AI 沒有回應，請再試一次。", "AI 没有回应，请再试一次。"],
  ["Add quillBOARD to your home screen, and open it next time without scanning.",
    "將 quillBOARD 加入主畫面，下次不必掃描即可開啟。", "将 quillBOARD 添加到主屏幕，下次无需扫描即可打开。"],
  [APPLE_TIP, "若要下次不必掃描即可開啟 quillBOARD，請輕觸「分享」，然後選擇「加入主畫面」。", null],
  ["Add", "加入", "添加"],
  ["Not now", "稍後再說", "以后再说"],
  ["Sent.", "已傳送。", "已发送。"],
  ["Show all", "顯示全部", "显示全部"],
  ["Show less", "收起", "收起"],
  ["Shows the start of {0}.", "僅顯示開頭，全文 {0}。", "仅显示开头，全文 {0}。"],
  ["This text ({0}) is too large for the text box. Send sends it whole.",
    "這段文字（{0}）太大，無法放入輸入框。按「傳送」會完整送出。", "这段文字（{0}）太大，无法放入输入框。按“发送”会完整发送。"],
  ["The browser did not let the page copy this text.", "瀏覽器不允許此頁面複製這段文字。", "浏览器不允许此页面复制这段文字。"],
  ["Forget this PC", "忘記這台電腦", "忘记这台电脑"],
  ["Forget {0} on this phone? Scan its QR code to pair it again.",
    "要在這支手機上忘記 {0} 嗎？之後掃描它的 QR 碼即可重新配對。", "要在这部手机上忘记 {0} 吗？之后扫描它的二维码即可重新配对。"],
  ["AI works once the PC is connected.", "連上電腦後才能使用 AI。", "连上电脑后才能使用 AI。"],
  ["Not yet confirmed by the PC; it goes again once connected:",
    "電腦尚未確認收到；連線後會再傳送一次：", "电脑尚未确认收到；连接后会再发送一次："],
  ["The PC did not confirm this text. Check whether it arrived before you send it again.",
    "電腦沒有確認收到這段文字。請先確認是否已送達，再決定是否重新傳送。",
    "电脑没有确认收到这段文字。请先确认是否已送达，再决定是否重新发送。"],
  ["The PC did not confirm the drawing. Tap it in the history to send it again.",
    "電腦沒有確認收到這張繪圖。可在歷史記錄中輕觸它再傳送一次。", "电脑没有确认收到这张绘图。可在历史记录中轻触它再发送一次。"],
  // The program's reasons (AI_ERROR), each as a short sentence; the
  // program's own words follow on a line of their own.
  ["AI is not set up on the PC.", "電腦上尚未設定 AI。", "电脑上尚未设置 AI。"],
  ["The PC could not reach the AI service.", "電腦無法連線到 AI 服務。", "电脑无法连接到 AI 服务。"],
  ["The AI service did not answer in time.", "AI 服務沒有及時回應。", "AI 服务没有及时回应。"],
  ["The AI service refused the request.", "AI 服務拒絕了這個請求。", "AI 服务拒绝了这个请求。"],
  ["The AI service's answer could not be used.", "無法使用 AI 服務的回覆。", "无法使用 AI 服务的回复。"],
  ["The text is too long for the AI.", "文字太長，AI 無法處理。", "文字太长，AI 无法处理。"],
  ["The AI settings on the PC are not valid.", "電腦上的 AI 設定無效。", "电脑上的 AI 设置无效。"],
];

// The program's reasons the page knows, by how they begin: the sentence
// that says it in the page's language.
const reasons = [
  [/^AI is not set up/, "AI is not set up on the PC."],
  [/^cannot reach the AI backend/, "The PC could not reach the AI service."],
  [/^the AI backend did not answer in time/, "The AI service did not answer in time."],
  [/^the AI backend answered/, "The AI service refused the request."],
  [/^(the AI backend's reply|the AI backend returned|cannot read the AI backend's reply)/,
    "The AI service's answer could not be used."],
  [/^the text is longer than/, "The text is too long for the AI."],
  [/^(the AI base URL|the AI key|the AI API key)/, "The AI settings on the PC are not valid."],
];

// The sentence for one of the program's reasons, or null for one the page
// does not know (shown as it came).
function reason(text) {
  for (const [re, sentence] of reasons) if (re.test(text)) return sentence;
  return null;
}

const tables = { "zh-Hant": Object.create(null), "zh-Hans": Object.create(null) };
for (const [en, hant, hans] of rows) {
  if (hant) tables["zh-Hant"][en] = hant;
  if (hans) tables["zh-Hans"][en] = hans;
}

let current = "en";

// Which of the three languages a wanted code gives.
function resolve(code) {
  const c = String(code || "").toLowerCase();
  if (!(c === "zh" || c.startsWith("zh-") || c.startsWith("zh_"))) return "en";
  if (c.includes("hant") || /[-_](tw|hk|mo)(?![a-z0-9])/.test(c)) return "zh-Hant";
  return "zh-Hans";
}

function setLang(code) {
  const wanted = code || (typeof navigator !== "undefined" && navigator.language) || "en";
  current = resolve(wanted);
  if (typeof document !== "undefined") document.documentElement.lang = current;
  return current;
}

function lang() {
  return current;
}

function fill(text, a, b) {
  let out = text;
  if (a !== undefined) out = out.replace("{0}", () => String(a));
  if (b !== undefined) out = out.replace("{1}", () => String(b));
  return out;
}

function t(text, a, b) {
  const table = tables[current];
  const found = table ? table[text] : undefined;
  return fill(found === undefined ? text : found, a, b);
}

// Elements carry their English text in data-t* attributes, so the page can
// switch languages any number of times.
function apply(rootNode) {
  const scope = rootNode || document;
  for (const el of scope.querySelectorAll("[data-t]")) el.textContent = t(el.getAttribute("data-t"));
  for (const [attr, target] of [["data-t-title", "title"], ["data-t-placeholder", "placeholder"], ["data-t-aria-label", "aria-label"]]) {
    for (const el of scope.querySelectorAll("[" + attr + "]")) el.setAttribute(target, t(el.getAttribute(attr)));
  }
}

export { setLang, lang, t, apply, resolve, reason, tables, APPLE_TIP };
