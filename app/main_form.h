// The one window of the program, its controls and its event handlers.
#pragma once

#include <cstdint>

#include "platform/toolkit/controls.h"

namespace kalibrex {

class TForm1 : public toolkit::Form {
 public:
  // Builds the controls, runs the creation steps and then drive discovery and selection.
  TForm1();

  toolkit::ComboBox cbDrv;
  toolkit::Control pCtrl;
  toolkit::Button bbFlash;
  toolkit::Control Panel1;
  toolkit::Timer Timer1;
  toolkit::Edit eUpdate;
  toolkit::Control Label2;
  toolkit::ProgressBar ProgressBar1;
  toolkit::Button btnExit;
  toolkit::Timer Timer2;
  toolkit::Timer Timer3;
  toolkit::StatusBar StatusBar1;

  void cbDrvChange();
  void bbFlashClick();
  void Timer1Timer();
  void FormClose();
  void btnExitClick();
  void eUpdateClick();
  void Timer2Timer();
  void Timer3Timer();

  // False until discovery and selection have returned: Timer3 waits for it.
  bool CreationDone() const { return creationDone_; }

 private:
  void BuildControls();
  void RunCreationSteps();
  bool creationDone_ = false;
};

extern TForm1* Form1;
extern std::uint8_t ForceClickCount;
extern bool ForceMode;

inline constexpr const char* kFormCaption = " Bexora3M v8.3-Silent Mode";

void ResetMainFormState();

}  // namespace kalibrex
