/*
 * Shows a full-screen notice when a mode starts, by running a PowerShell script that builds a WPF
 * window. StartOverlay wraps the run in a Task; inside it the mode picks a look, the look fills a
 * script template, and the finished text goes to PowerShell as one command argument. The task
 * lasts as long as the child process, unless the stop handle ends it sooner. Failures are only
 * logged, so the mode switch that started the overlay never learns of them.
 */
#include "focus/overlay.h"
#include "focus/overlay_internal.h"

#include "common/log.h"

namespace tavrin::focus {

// A mode other than focus or secure has no look. Manager::Activate starts an overlay task before
// it checks for ModeNone, so this empty result is what lets that task finish without opening a
// window.
std::optional<OverlayLook> overlayLook(const common::Mode& mode) {
  if (mode == common::ModeFocus)
    return OverlayLook{"#001028", "#3B82F6", "Focus Mode Active",
                       "Social media and AI tools are blocked.\nPhone and messaging apps remain available."};
  if (mode == common::ModeSecure)
    return OverlayLook{"#1a0000", "#EF4444", "Secure Mode Active",
                       "All browsers and distracting sites are blocked.\nOnly approved applications are allowed."};
  return std::nullopt;
}

namespace {

// The XAML lives in an expandable here-string; the template holds no "$" or backtick, and the
// inserted texts are fixed and hold none either.
constexpr const char* Template = R"PS(
Add-Type -AssemblyName PresentationFramework
Add-Type -AssemblyName PresentationCore
Add-Type -AssemblyName WindowsBase

[xml]$xaml = @"
<Window xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation"
        xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"
        Title="Tavrin" WindowStyle="None" AllowsTransparency="True" Topmost="True"
        WindowState="Maximized" ShowInTaskbar="False" Background="Transparent" ResizeMode="NoResize">
  <Window.Resources>
    <Storyboard x:Key="PulseAnimation">
      <DoubleAnimation Storyboard.TargetName="GlowCircle" Storyboard.TargetProperty="Opacity"
                       From="0.15" To="0.35" Duration="0:0:2" AutoReverse="True" RepeatBehavior="Forever"/>
    </Storyboard>
  </Window.Resources>
  <Grid>
    <Rectangle Fill="%s" Opacity="0.95"/>
    <Ellipse x:Name="GlowCircle" Width="500" Height="500" HorizontalAlignment="Center" VerticalAlignment="Center" Opacity="0.2">
      <Ellipse.Fill>
        <RadialGradientBrush>
          <GradientStop Color="%s" Offset="0"/>
          <GradientStop Color="Transparent" Offset="1"/>
        </RadialGradientBrush>
      </Ellipse.Fill>
    </Ellipse>
    <StackPanel HorizontalAlignment="Center" VerticalAlignment="Center">
      <TextBlock Text="&#x1F512;" FontSize="64" Foreground="%s" HorizontalAlignment="Center" Margin="0,0,0,20"/>
      <TextBlock Text="%s" FontSize="36" FontWeight="Bold" Foreground="White" HorizontalAlignment="Center" Margin="0,0,0,12"/>
      <TextBlock Text="%s" FontSize="16" Foreground="#999999" HorizontalAlignment="Center" TextAlignment="Center" LineHeight="24"/>
      <TextBlock Text="Tavrin Desktop Agent" FontSize="12" Foreground="#555555" HorizontalAlignment="Center" Margin="0,40,0,0"/>
    </StackPanel>
  </Grid>
</Window>
"@

$reader = New-Object System.Xml.XmlNodeReader $xaml
$window = [Windows.Markup.XamlReader]::Load($reader)

# Only the script's own close at the end of the fade gets through; Alt+F4 and the like do not.
$script:allowClose = $false
$window.Add_Closing({ param($s, $e) if (-not $script:allowClose) { $e.Cancel = $true } })

$pulse = $window.FindResource("PulseAnimation")
$pulse.Begin($window)

$script:step = 0
$timer = New-Object System.Windows.Threading.DispatcherTimer
$timer.Interval = [TimeSpan]::FromSeconds(8)
$timer.Add_Tick({
  $window.Opacity = 0.92
  $window.IsHitTestVisible = $false
  $timer.Stop()
  $script:fade = New-Object System.Windows.Threading.DispatcherTimer
  $script:fade.Interval = [TimeSpan]::FromMilliseconds(50)
  $script:fade.Add_Tick({
    $script:step = $script:step + 1
    $opacity = [Math]::Max(0, 0.92 - $script:step * 0.02)
    $window.Opacity = $opacity
    if ($opacity -le 0) {
      $script:allowClose = $true
      $window.Close()
      $script:fade.Stop()
    }
  })
  $script:fade.Start()
})
$timer.Start()
$window.ShowDialog() | Out-Null
)PS";

// A raw line break inside an attribute value would be read as a blank; a character
// reference survives as a line feed.
std::string attributeText(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only line feeds are converted. Quotes, ampersands and angle brackets pass through unchanged,
    // so a message must hold none of them or the XAML no longer parses as intended.
    if (c == '\n')
      out += "&#10;";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string overlayScript(const OverlayLook& look) {
  // The order must match the placeholders in the template: rectangle fill, glow colour, lock
  // symbol colour, title, message. The accent is listed twice because it fills two of them.
  const std::string values[] = {look.background, look.accent, look.accent, look.title, attributeText(look.message)};
  std::string tpl = Template;
  std::string out;
  size_t from = 0, i = 0;
  // Searches the template and never the output, so a "%s" inside an inserted value would stay as
  // text. Ends when either the values or the placeholders run out.
  for (size_t pos; i < std::size(values) && (pos = tpl.find("%s", from)) != std::string::npos; ++i) {
    out += tpl.substr(from, pos - from);
    out += values[i];
    from = pos + 2;
  }
  // The rest of the script after the last placeholder, including the timers and the ShowDialog
  // call.
  out += tpl.substr(from);
  return out;
}

platform::Command overlayCommand(const OverlayLook& look) {
  // Deliberately not hidden: the overlay's PowerShell runs with a console window of its own.
  return {.program = "powershell", .args = {"-NoProfile", "-NonInteractive", "-Command", overlayScript(look)}};
}

// Blocks its task until the script exits: 8 seconds at full strength, then a fade from 0.92 in
// steps of 0.02 every 50 ms, so about 46 ticks or 2.3 seconds more.
void runWindowsOverlay(common::StopToken stop, const common::Mode& mode, platform::ProcessRunner& runner) {
  auto look = overlayLook(mode);
  if (!look) return;
  auto status = runner.runUntil(overlayCommand(*look), stop);
  // Checked before the status, so that an overlay cancelled by a mode switch is not logged as an
  // error.
  if (stop.stopRequested()) return;
  if (!status) {
    common::Log("Overlay error: " + status.error().message());
  } else if (*status != 0) {
    // PowerShell started but ended with a non-zero code, as opposed to the run itself failing
    // above.
    common::Log("Overlay error: " + platform::exitStatusError(*status).message());
  }
}

// The closure owns its mode but only refers to the runner, which must therefore outlive the task.
// The caller keeps a copy of the handle to cancel with.
Task StartOverlay(common::StopSource handle, common::Mode mode, platform::ProcessRunner& runner) {
  return Task(std::move(handle),
              [mode = std::move(mode), &runner](common::StopToken stop) { runWindowsOverlay(stop, mode, runner); });
}

}  // namespace tavrin::focus
