// The identifiers of the window's resources (OrvanePanel.rc), named after the
// components of the Linux window's forms (panel/Unit1.ui, panel/About.ui).
#pragma once

// Main window TForm1.
#define ID_Button1 101
#define ID_GroupBox1 102
#define ID_CheckBox1 103
#define ID_CheckBox2 104
#define ID_CheckBox3 105
#define ID_CheckBox4 106
#define ID_Button3 107
#define ID_Button4 108
#define ID_GroupBox2 109
#define ID_ListBox1 110
#define ID_StatusBar1 111

// Menu MainMenu1.
#define ID_Quitter1 201
#define ID_APropos1 202

// About box TAPropos. OK is not IDOK: it is neither the default nor the
// cancel button, and Escape does not reach it.
#define ID_Label1 301
#define ID_OK 302
#define ID_Label2 303
#define ID_Label3 304
